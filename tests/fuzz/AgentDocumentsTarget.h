#pragma once
#include <cstddef>
#include <cstdint>

// Runs one input through one of the agent's document readers. The first byte
// chooses the reader (its value modulo kAgentDocumentReaders), the rest is
// the document:
//   0  update manifest: TDownloader::ReadManifestStream, first without then
//      with IgnoreState (appending), each followed by SelectNewUpdates against
//      a few installed updates;
//   1  parts list: ParseXml (list bound) and TDownloader::ReadPartsList;
//   2  "dbstate.xml": written to a file, then TDownloader::LoadDbState;
//   3  control file "downloadcomm.log": shell::ParseControlFile;
//   4  settings file: written to a file, then read through the profile seam
//      (sections, keys, strings, integers) and as the worker reads it (task
//      schedules, update settings);
//   5  part document: CanonicalPartDocument against ParseXml + WriteCanonical
//      of the same bytes;
//   6  signature document of a signed site: TSignedManifest::Parse, written
//      back byte for byte, then checked by a chain of one key; the same
//      bytes as a root document (read back, taken as a next root);
//   7  trust settings: TTrustKeys::Parse (the registry's UpdateKeys), then
//      the same bytes as a trust state file (ReadTrustState, written back)
//      and as a manifest entry's and part's bindings (ReadBinding).
// The readers' own failures (EXmlError, EConvertError, a refused control
// file) are expected and swallowed. Aborts when a reader breaks what its
// header promises (see the checks in the source); anything else that escapes
// is left to the fuzzer to report. The files live in a private folder under
// NXR_FUZZ_WORLD_DIR (else the temporary folder), removed at exit.
inline constexpr unsigned kAgentDocumentReaders = 8;

void ReadOneAgentDocument(const std::uint8_t* data, std::size_t size);
