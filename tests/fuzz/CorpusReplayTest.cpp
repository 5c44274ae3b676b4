// Replays the fuzzing corpus (and the crashes it once found) as a plain test.
#include "CorpusFiles.h"
#include "ProcessRequestTarget.h"

TEST(ProcessRequestCorpus, EveryInputIsAnsweredSafely) { ReplayCorpus(NXR_CORPUS_DIR, ProcessOneRequest); }
