#pragma once

// Names of the plug-in's own threads as the system shows them (15 characters at most, so that tools see
// them whole).

namespace zv
{

/** The plug-in's message thread, in every format. */
inline constexpr const char* messageThreadName = "Kestrow message";

} // namespace zv
