// Fuzz target for the station memory reader: any bytes are either refused with a reason, or
// give boards that are written back to bytes that read as the same boards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hw/sim/station_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto boards = nvl::sim::DecodeStationMemory(bytes, why);
  if (!boards) {
    if (why.empty()) std::abort();
    return 0;
  }
  const auto again = nvl::sim::DecodeStationMemory(nvl::sim::EncodeStationMemory(*boards), why);
  if (!again || *again != *boards) std::abort();
  return 0;
}
