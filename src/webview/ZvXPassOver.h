#pragma once

// Letting go of a window that X has already destroyed, without asking X anything of it.

#include <functional>

namespace zv::xpassover
{

/** Runs `work` while the framework's Xlib calls that let go of another client's window (selecting no
    input on it, unmapping it, handing it to the root window) pass over `window`.

    The framework's embedding makes those requests on its embedded window when it is deleted. A web view
    helper that ended took its window with it (X destroys a client's windows when it goes), and so did a
    host window destroyed around it: each request could then only fail with BadWindow on the editor's
    display connection. The framework makes its Xlib calls through a table of its own; for the while of
    `work`, the three entries point to calls that leave that one window alone and hand every other on.
    Message thread (where the framework makes its calls). */
void whileGone (unsigned long window, const std::function<void()>& work);

} // namespace zv::xpassover
