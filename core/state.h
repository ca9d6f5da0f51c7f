// The few flags that several subsystems share: the presentation style and the
// hand-over between the logo animation, the video gate and the spinner.
// Main-loop thread only.
#pragma once

enum SplashStyle {
  STYLE_LOGO_VIDEO = 0,
  STYLE_FRAME_SEQUENCE = 1,
  STYLE_SLIDESHOW = 2,
  STYLE_GL_ANIMATION = 3,
  STYLE_NONE = 4,
};

extern SplashStyle splash_style;
extern bool window_focused;
extern bool audio_granted;
extern bool spinner_active;
extern bool logo_finish_requested;
extern bool logo_finished;
