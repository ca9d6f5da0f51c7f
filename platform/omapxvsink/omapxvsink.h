// Stand-in for the handset's "omapxvsink" overlay video sink, as a GStreamer
// 1.x plugin: a sink bin that converts and scales whatever raw video the
// decoders produce and draws its frames into the X window that the
// application hands it through GstVideoOverlay. It has the overlay sink's
// integer property "colorkey" (0xRRGGBB) and GStreamer sinks' "last-sample"
// and "enable-last-sample". There is no hardware overlay here, so frames are
// drawn into the window itself, placed as an overlay keeping the picture's
// shape places them, and, as the overlay shows video only through the key,
// only while the window holds the key colour there; the prerolled frame is
// not drawn in PAUSED, and when the stream stops the key shows again. With
// LUMIVANE_OVERLAY_HIDDEN=1 no frame reaches the window, as on the handset.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_OMAP_XV_SINK (gst_omap_xv_sink_get_type())
G_DECLARE_FINAL_TYPE(GstOmapXvSink, gst_omap_xv_sink, GST, OMAP_XV_SINK, GstBin)

G_END_DECLS
