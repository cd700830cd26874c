#pragma once

#include <chrono>
#include <cstdint>

namespace zv::fx
{

/** A monotonic tick counter for load measurement: ticks and ticks-per-second from one clock. */
struct Clock
{
    static std::int64_t ticks() noexcept
    {
        return std::chrono::steady_clock::now().time_since_epoch().count();
    }
    static double ticksPerSecond() noexcept
    {
        using P = std::chrono::steady_clock::period;
        return double (P::den) / double (P::num);
    }
    static double seconds (std::int64_t from, std::int64_t to) noexcept { return double (to - from) / ticksPerSecond(); }
};

} // namespace zv::fx
