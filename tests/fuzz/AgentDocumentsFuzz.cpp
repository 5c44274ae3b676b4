// libFuzzer entry: build with the "fuzz" preset and run
// tests/fuzz/run.sh --target agent_documents
// (or build/fuzz/tests/fuzz/agent_documents_fuzz tests/corpus/agent_documents).
#include "AgentDocumentsTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadOneAgentDocument(data, size);
  return 0;
}
