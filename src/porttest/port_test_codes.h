// Codes shared by the port tests: the speeds a test runs at (also the bits of the test_speed
// setting) and the connectors (the bits of test_port).
#pragma once

#include <cstdint>

inline constexpr uint8_t SPEED_USB20 = 1;
inline constexpr uint8_t SPEED_USB30 = 2;
inline constexpr uint8_t SPEED_USB31 = 4;

inline constexpr uint8_t CONNECTOR_PORT1 = 1u << 0;
inline constexpr uint8_t CONNECTOR_PORT2 = 1u << 1;
