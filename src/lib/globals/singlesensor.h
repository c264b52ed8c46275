// The process-wide single-sensor switch, set once by start-up when the
// server runs beside one local sensor; read by the parts that behave
// differently then (the appliance driver's enable check).
#pragma once

#include <atomic>

namespace tavrin::globals {

namespace detail {
inline std::atomic<bool> single_sensor_mode{false};
}

inline bool SingleSensorMode() { return detail::single_sensor_mode.load(std::memory_order_relaxed); }
inline void SetSingleSensorMode(bool on) { detail::single_sensor_mode.store(on, std::memory_order_relaxed); }

}  // namespace tavrin::globals
