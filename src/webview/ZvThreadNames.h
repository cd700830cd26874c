#pragma once

// Names of Kestrow's own threads as the system shows them (15 characters at most, so that tools see them
// whole). A thread left unnamed shows under its creator's name: in a plug-in, the host's.

namespace zv
{

/** The plug-in's message thread, in every format. */
inline constexpr const char* messageThreadName = "Kestrow message";

/** The thread that times the holds of the message thread (see MessageThreadHold). */
inline constexpr const char* holdWatchdogName = "Kestrow hold";

/** The web view link's thread that reads what its helper says. */
inline constexpr const char* linkReaderName = "Kestrow web in";

/** The web view link's thread that writes to its helper. */
inline constexpr const char* linkWriterName = "Kestrow web out";

/** The thread that reaps closing web view helpers. */
inline constexpr const char* reaperName = "Kestrow reaper";

} // namespace zv
