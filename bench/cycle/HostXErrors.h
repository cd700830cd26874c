#pragma once

// kst_editor_cycle plays a GTK host's part with X errors. Xlib has one error handler per process; a GTK
// host's ends the host on an error it did not ask to be told of, whichever connection it came on. Here an
// error on the host's own connection (its framework's display) is let pass, as this host's window code
// makes harmless ones on a display without a window manager; one on any other connection (the plug-in's)
// is counted and said on standard error, where a GTK host would have ended.

namespace kst::bench
{

/** Puts the handler in place. Call once, before any plug-in is loaded. */
void watchForeignXErrors();

/** X errors of other connections than the host's own that reached the host so far. */
int foreignXErrors();

} // namespace kst::bench
