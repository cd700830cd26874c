#pragma once

// X errors on the plug-in's own display connection.
//
// Xlib has one error handler for the whole process. A plug-in's editor talks to the X server on the
// framework's own connection, and the framework installs no handler in a plug-in (only its standalone app
// does), so an error there (a request naming a window the host has just destroyed) reaches the host's
// handler; GTK hosts' handlers end the host on any error they did not ask to be told of. Ours takes the
// errors of the framework's connection and lets them pass, and hands every error of any other connection
// (the host's own) to the handler that was there before, untouched.

namespace zv::xerrors
{

/** Puts our handler in front of the process's X error handler, once; later calls do nothing. Call on the
    message thread once the framework's display is open (when an editor is made). Does nothing in the
    standalone app, where the framework handles the errors of its own connection, or without a display.
    When this code is unloaded (or the process ends) the previous handler comes back, if ours is still
    the process's handler then. */
void install();

/** Errors of the framework's connection that our handler has let pass, on any thread. */
int passedErrors();

} // namespace zv::xerrors
