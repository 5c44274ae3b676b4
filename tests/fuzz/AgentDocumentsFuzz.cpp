// libFuzzer entry: build with the "fuzz" preset and run
// tests/fuzz/run.sh --target agent_documents
// (or build/fuzz/tests/fuzz/agent_documents_fuzz tests/corpus/agent_documents).
#include <cstdlib>
#include <vector>

#include "AgentDocumentsTarget.h"

// NXR_FUZZ_READER=N (run.sh --reader N) gives every input to reader N alone:
// its first byte is then document too, and no execution goes to the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int reader = [] {
    const char* v = std::getenv("NXR_FUZZ_READER");
    return v && *v ? std::atoi(v) : -1;
  }();
  if (reader < 0) {
    ReadOneAgentDocument(data, size);
    return 0;
  }
  static std::vector<std::uint8_t> buf;
  buf.assign(1, static_cast<std::uint8_t>(reader));
  buf.insert(buf.end(), data, data + size);
  ReadOneAgentDocument(buf.data(), buf.size());
  return 0;
}
