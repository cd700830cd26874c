#pragma once

// Names of the plug-in's own threads as the system shows them (15 characters at most, so that tools see
// them whole).

namespace zv
{

/** The plug-in's message thread, in every format. */
inline constexpr const char* messageThreadName = "Kestrow message";

/** The thread that times the holds of the message thread (see MessageThreadHold). */
inline constexpr const char* holdWatchdogName = "Kestrow hold";

} // namespace zv
