// Replays the agent documents' fuzzing corpus (and the crashes it once found)
// as a plain test.
#include "AgentDocumentsTarget.h"
#include "CorpusFiles.h"

TEST(AgentDocumentsCorpus, EveryDocumentIsReadSafely) { ReplayCorpus(NXR_CORPUS_DIR, ReadOneAgentDocument); }
