// libFuzzer entry: build with the "fuzz" preset and run tests/fuzz/run.sh
// (or build/fuzz/tests/fuzz/process_request_fuzz tests/corpus/process_request).
#include "ProcessRequestTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ProcessOneRequest(data, size);
  return 0;
}
