# shellcheck shell=bash
# Shared by scripts/demo.sh and lumivane-preview.sh (lumivane-theme preview):
# a private X server, screenshots taken once the screen shows what is awaited,
# and a captioned contact sheet. Source it; it defines functions only.
# Needs Xvfb, xdpyinfo (x11-utils), xdotool and ImageMagick.

# A display number no server uses yet, as ":N".
preview_free_display() {
  local n=20
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo ":$n"
}

# Starts Xvfb of width x height on a free display (it picks one itself and
# writes its number into DIR/display); exports DISPLAY and sets
# preview_xvfb_pid. False when the server does not come up.
preview_start_xvfb() {  # width, height, dir
  local file=$3/display
  : >"$file"
  # -noreset: the screenshots' clients (xdotool, import) come and go all
  # the time; a server that resets when its last client leaves would close
  # a slow (emulated) splash's connection while it is still being set up.
  Xvfb -displayfd 3 -screen 0 "$1x$2x24" -nolisten tcp -br -noreset 3>"$file" >"$3/xvfb.log" 2>&1 &
  # shellcheck disable=SC2034  # for the caller
  preview_xvfb_pid=$!
  local _
  for _ in $(seq 200); do [ -s "$file" ] && break; sleep 0.05; done
  [ -s "$file" ] || return 1
  DISPLAY=":$(head -n1 "$file")"
  export DISPLAY
  preview_wait_x
}

# Waits until the server in $DISPLAY answers.
preview_wait_x() {
  local _
  for _ in $(seq 200); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

# Waits until a top-level window named NAME exists and gives it the focus, as
# the handset's window manager does.
preview_wait_window() {  # name, seconds
  local _
  for _ in $(seq $(($2 * 20))); do
    if xdotool search --name "^$1\$" >/dev/null 2>&1; then
      xdotool search --name "^$1\$" windowfocus 2>/dev/null || true
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# A fingerprint of everything the screen shows.
preview_screen_hash() {
  import -silent -window root -depth 8 rgb:- 2>/dev/null | md5sum | cut -d' ' -f1
}

# The colour on the screen at (x, y) as "r g b".
preview_rgb_at() {
  import -silent -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# The colour of a picture file at (x, y) as "r g b".
preview_file_rgb_at() {  # file, x, y
  convert "$1[1x1+$2+$3]" -depth 8 txt:- 2>/dev/null |
    sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# Whether two "r g b" colours are within TOLERANCE in each channel.
preview_rgb_near() {  # "r g b", "r g b", tolerance
  local a b
  read -ra a <<<"$1"
  read -ra b <<<"$2"
  [ "${#a[@]}" -eq 3 ] && [ "${#b[@]}" -eq 3 ] || return 1
  local i d
  for i in 0 1 2; do
    d=$((a[i] - b[i]))
    [ "${d#-}" -le "$3" ] || return 1
  done
}

# Waits until the screen differs from the fingerprint REF; prints the new one.
preview_wait_changed() {  # ref, seconds
  local end=$((SECONDS + $2)) hash
  while [ "$SECONDS" -lt "$end" ]; do
    hash=$(preview_screen_hash)
    [ "$hash" != "$1" ] && { echo "$hash"; return 0; }
    sleep 0.05
  done
  return 1
}

# Waits until two looks at the screen a moment apart find it unchanged;
# prints its fingerprint.
preview_wait_settled() {  # seconds
  local end=$((SECONDS + $1)) last="" hash
  while [ "$SECONDS" -lt "$end" ]; do
    hash=$(preview_screen_hash)
    [ "$hash" = "$last" ] && { echo "$hash"; return 0; }
    last=$hash
    sleep 0.1
  done
  return 1
}

# Lets process PID run in short steps, stopped in between, until the screen
# differs from REF. The process is left stopped (SIGSTOP) so that what the
# screen shows holds still for a screenshot; prints the new fingerprint. This
# catches every picture of a slideshow that changes faster than a screenshot
# is taken. Send SIGCONT afterwards.
preview_step_until_changed() {  # pid, ref, seconds
  local end=$((SECONDS + $3)) hash
  while [ "$SECONDS" -lt "$end" ]; do
    kill -STOP "$1" 2>/dev/null || return 1
    hash=$(preview_screen_hash)
    [ "$hash" != "$2" ] && { echo "$hash"; return 0; }
    kill -CONT "$1" 2>/dev/null || return 1
    sleep 0.02
  done
  kill -CONT "$1" 2>/dev/null || true
  return 1
}

# Waits until FILE holds LINE.
preview_wait_line() {  # file, line, seconds
  local _
  for _ in $(seq $(($3 * 10))); do grep -qx "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Takes a screenshot into DIR as the next numbered PNG with its caption.
preview_shot_count=0
preview_shot() {  # dir, caption
  preview_shot_count=$((preview_shot_count + 1))
  local file
  file=$1/$(printf '%02d' "$preview_shot_count").png
  import -silent -window root "$file"
  printf '%s\n' "$2" >"$file.caption"
  echo "   screenshot: $2"
}

# Writes the contact sheet: every screenshot of DIR scaled to CELL_W x CELL_H
# with its caption in a 24-pixel strip below, three to a row, 6 pixels
# around each. The sheet is min(3, n) x (CELL_W + 12) wide and
# rows x (CELL_H + 36) high.
preview_contact_sheet() {  # dir, output, cell_w, cell_h
  local cells=() f cell
  for f in "$1"/[0-9]*.png; do
    [ -e "$f" ] || continue
    cell=${f%.png}.cell.png
    convert \( "$f" -resize "$3x$4!" \) \
      \( -size "$3x24" -background '#202020' -fill white -font DejaVu-Sans -pointsize 14 \
      -gravity center "label:$(cat "$f.caption")" -extent "$3x24" \) \
      -append "$cell"
    cells+=("$cell")
  done
  [ "${#cells[@]}" -gt 0 ] || return 1
  montage "${cells[@]}" -tile 3x -geometry +6+6 -background '#202020' "$2"
}
