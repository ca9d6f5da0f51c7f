// The last picture handed over to the X server when init ends the splash,
// so that no black frame comes between it and the desktop's first one. With
// LUMIVANE_RETAIN_SPLASH=1 in the environment, what the screen shows then
// (the window as the server has it, with the GL frame read back from GL and
// the video's frame taken from the overlay sink drawn over it) becomes the
// root window's background pixmap, kept by the server after the process has
// gone (close-down mode RetainPermanent) and named in the root's
// _XROOTPMAP_ID and ESETROOT_PMAP_ID, where desktop programs look for a root
// picture to free before they set their own; a picture an earlier run left
// is freed the same way. Without the variable nothing of this runs.
#pragma once

// Hands the picture over when the environment asks for it; called on the
// main thread before the video stops (the video's frame then takes the
// key's place in the window, so the key never shows). It waits for the X
// server a bounded time only; when anything fails, nothing is left on the
// root window and standard error says why.
void handover_if_requested();
