// Replays the agent documents' fuzzing corpus (and the crashes it once found)
// as a plain test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "AgentDocumentsTarget.h"

TEST(AgentDocumentsCorpus, EveryDocumentIsReadSafely) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(NXR_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(entry.path().filename().string());
    ReadOneAgentDocument(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0u) << "the corpus folder is empty";
}
