// The model's upcase table: how NTFS folds one UTF-16 unit when it compares
// names (make_upcase_table.py says where the mappings come from).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane {

// Every `step`-th unit from `first` to `last` folds to itself plus `delta`.
struct UpcaseRun {
  std::uint16_t first;
  std::uint16_t last;
  std::uint8_t step;
  std::int32_t delta;
};

extern const UpcaseRun kUpcaseRuns[];
extern const std::size_t kUpcaseRunCount;

// The unit as the upcase table folds it; itself where the table has nothing.
char16_t upcase(char16_t unit);

}  // namespace tolvane
