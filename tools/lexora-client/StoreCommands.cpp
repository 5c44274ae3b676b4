// Data folder, user profiles and project locks: list-ini, fetch, store,
// profiles, profile, put-profile, batch, lock, release.
//
// Names and texts arrive on the command line as UTF-8 and travel as
// Windows-1251; a text with a character that code page lacks is refused
// rather than sent with a '?' in its place. Local files are read whole and
// written through a temporary file, so an interrupted fetch never leaves a
// truncated file under the wanted name.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>


#include "common/Cp1251.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "server/stores/ProfileRecord.h"
#include "server/stores/StoreFileName.h"
#include "tools/lexora-client/ClientCommands.h"

namespace nxr::client {
namespace {

using server::Command;

constexpr int kExitRefused = 3;          // lock: another holder has the project
constexpr std::size_t kProgressBytes = 1u << 20;  // smaller transfers stay quiet

// Bad arguments: the command exits 2 with one line.
struct BadArgument : std::runtime_error {
  using std::runtime_error::runtime_error;
};


// Progress lines for people watching a terminal; nothing for scripts and logs.
void Progress(const std::string& line) {
  if (!nxr::platform::StderrIsTerminal()) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string MiBText(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  return buf;
}

// The Windows-1251 form of a UTF-8 argument; refused when it would lose characters.
std::string Wire(const std::string& utf8, const char* what) {
  std::string wire = Utf8ToCp1251(utf8);
  if (Cp1251ToUtf8(wire) != utf8)
    throw BadArgument(std::string(what) + " \"" + utf8 + "\" has characters that Windows-1251 cannot hold");
  return wire;
}

std::string ReadInputFile(const std::string& pathUtf8) {
  auto bytes = platform::ReadWholeFile(platform::NativeFromUtf8(pathUtf8));
  if (!bytes) throw BadArgument("cannot read " + pathUtf8);
  return *bytes;
}

// Writes bytes to stdout ("-") or, through a temporary file, to pathUtf8.
void WriteOutput(const std::string& pathUtf8, const std::string& bytes) {
  if (pathUtf8 == "-") {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
      throw ClientError("cannot write to the standard output");
    return;
  }
  if (!platform::WriteFileAtomic(platform::NativeFromUtf8(pathUtf8), bytes))
    throw ClientError("cannot write " + pathUtf8);
}

// Without -o the output goes to a file of the server's name in the current
// folder; a name that could point anywhere else is refused.
std::string DefaultOutput(const std::string& nameUtf8, const std::string& suffix) {
  if (!server::IsPlainFileName(Utf8ToCp1251(nameUtf8)))
    throw BadArgument("\"" + nameUtf8 + "\" is no plain file name: give the output file with -o");
  return nameUtf8 + suffix;
}

// Turns a reply that ends before its fields into one clear client error.
template <typename F>
auto Reading(F&& read) {
  try {
    return read();
  } catch (const StreamError&) {
    throw ClientError("the reply is shorter than its fields");
  }
}

// ---- data folder ------------------------------------------------------------

int ListIni(const ClientOptions& o) {
  ExchangeClient c(o);
  Reply r = c.Call(Command::ListDataFiles, ByteStream{});
  ExpectStatus(r, Command::ListDataFiles);
  Reading([&] {
    std::int32_t count = r.body.ReadI32();
    for (std::int32_t i = 0; i < count; ++i) std::printf("%s\n", Show(GetString(r.body)).c_str());
    return 0;
  });
  return 0;
}

int Fetch(const ClientOptions& o, const std::string& nameUtf8, const std::string& out) {
  const std::string wireName = Wire(nameUtf8, "the file name");
  const std::string target = out.empty() ? DefaultOutput(nameUtf8, "") : out;
  ExchangeClient c(o);
  ByteStream p;
  PutString(p, wireName);
  Progress("fetching " + nameUtf8 + "...");
  Reply r = c.Call(Command::FetchDataFile, p);
  ExpectStatus(r, Command::FetchDataFile);
  std::string bytes = Reading([&] {
    std::int32_t size = r.body.ReadI32();
    if (size < 0) throw ClientError("the server announced a negative size");
    return r.body.ReadBytes(static_cast<std::size_t>(size));
  });
  Progress("received " + std::to_string(bytes.size()) + " bytes");
  WriteOutput(target, bytes);
  if (target != "-") std::printf("%s: %zu bytes written to %s\n", nameUtf8.c_str(), bytes.size(), target.c_str());
  return 0;
}

int Store(const ClientOptions& o, const std::string& file, const std::string& nameArg) {
  std::string nameUtf8 = nameArg;
  if (nameUtf8.empty()) nameUtf8 = std::filesystem::path(file).filename().string();
  if (nameUtf8.empty()) throw BadArgument("\"" + file + "\" names no file: give the name to store it under");
  const std::string wireName = Wire(nameUtf8, "the file name");
  const std::string bytes = ReadInputFile(file);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw BadArgument(file + " is too large to send (at most 2 GiB - 1)");
  ExchangeClient c(o);
  ByteStream p;
  p.Reserve(bytes.size() + wireName.size() + 16);
  PutString(p, wireName);
  p.WriteI32(static_cast<std::int32_t>(bytes.size()));
  p.Write(bytes);
  if (bytes.size() >= kProgressBytes) Progress("sending " + MiBText(bytes.size()) + "...");
  // The reply to this command ends after its status byte: no session string
  // (its row says so, and Call reads the reply accordingly).
  ExpectStatus(c.Call(Command::StoreDataFile, p), Command::StoreDataFile);
  std::printf("stored %s (%zu bytes)\n", nameUtf8.c_str(), bytes.size());
  return 0;
}

// ---- user profiles ------------------------------------------------------------

int Profiles(const ClientOptions& o) {
  ExchangeClient c(o);
  Reply r = c.Call(Command::ListProfiles, ByteStream{});
  ExpectStatus(r, Command::ListProfiles);
  std::vector<std::string> names = Reading([&] {
    std::int32_t count = r.body.ReadI32();
    if (count < 0) throw ClientError("the server announced a negative count");
    std::vector<std::string> v;
    for (std::int32_t i = 0; i < count; ++i)
      v.push_back(server::RecordName(server::RecordFromBytes(r.body.ReadBytes(server::kUserRecordSize))));
    return v;
  });
  std::printf("%zu profiles\n", names.size());
  for (const auto& n : names) std::printf("%s\n", Show(n).c_str());
  return 0;
}

int Profile(const ClientOptions& o, const std::string& nameUtf8, const std::string& out) {
  const std::string wireName = Wire(nameUtf8, "the user name");
  const std::string target = out.empty() ? DefaultOutput(nameUtf8, ".str") : out;
  ExchangeClient c(o);
  ByteStream p;
  PutString(p, wireName);
  Reply r = c.Call(Command::FetchProfile, p);
  if (r.status == server::kStatusProfileNotFound) {
    std::string text;
    try {
      text = Show(GetString(r.body));
    } catch (const StreamError&) {
      text = "no such profile";
    }
    std::fprintf(stderr, "lexora-client: %s (%s)\n", text.c_str(), nameUtf8.c_str());
    return 1;
  }
  ExpectStatus(r, Command::FetchProfile);
  // The profile runs to the end of the reply, which also holds the padding
  // zeros of the session layer: they cannot be told from data and are kept.
  std::string image = r.body.ReadBytes(r.body.Remaining());
  WriteOutput(target, image);
  if (target != "-") std::printf("%s: %zu bytes written to %s\n", nameUtf8.c_str(), image.size(), target.c_str());
  return 0;
}

int PutProfile(const ClientOptions& o, const std::string& file) {
  const std::string image = ReadInputFile(file);
  if (image.size() < server::kRecordCrcOffset)
    throw BadArgument(file + " is too short to hold a user record (" + std::to_string(image.size()) +
                      " bytes, at least " + std::to_string(server::kRecordCrcOffset) + ")");
  const std::string name =
      server::RecordName(server::RecordFromBytes(std::string_view(image).substr(server::kRecordOffset)));
  ExchangeClient c(o);
  ByteStream p;
  p.Write(image);
  ExpectStatus(c.Call(Command::StoreProfile, p), Command::StoreProfile);
  std::printf("stored the profile of %s (%zu bytes)\n", Show(name).c_str(), image.size());
  return 0;
}

struct BatchRecord {
  std::int32_t action = 0;
  std::string name;                   // wire text
  std::optional<std::string> text2, text3;  // wire text; nullopt when not given
};

// Fills the 36-byte field at offset with the text, zero-padded.
void PutField(server::UserRecord& r, std::size_t offset, const std::string& wire, const char* what) {
  if (wire.size() > server::kNameFieldSize)
    throw BadArgument(std::string(what) + " \"" + Cp1251ToUtf8(wire) + "\" is longer than " +
                      std::to_string(server::kNameFieldSize) + " bytes in Windows-1251");
  const auto at = r.begin() + static_cast<std::ptrdiff_t>(offset);
  std::fill(at, at + static_cast<std::ptrdiff_t>(server::kNameFieldSize), std::uint8_t{0});
  std::copy(wire.begin(), wire.end(), at);
}

// The record sent for b. It starts from stored (the profile's record as the
// server holds it, names scrambled) when given, so that what the command line
// does not name (texts left out, the 12 bytes the client program keeps in the
// record) stays as it is; otherwise from zeros.
server::UserRecord BuildRecord(const BatchRecord& b, const std::optional<server::UserRecord>& stored) {
  server::UserRecord r{};
  if (stored) {
    r = *stored;
    server::ScrambleNames(r);  // plain text to edit
  }
  PutField(r, 0, b.name, "the user name");
  if (b.text2) PutField(r, server::kSecondFieldOffset, *b.text2, "the second text");
  if (b.text3) PutField(r, server::kThirdFieldOffset, *b.text3, "the third text");
  server::ScrambleNames(r);
  server::SetBatchAction(r, b.action);
  return r;
}

// The user record that the profile of wireName holds now (scrambled, as
// stored); nullopt when the server has no such profile. A profile shorter than
// its record reads as zeros past its end.
std::optional<server::UserRecord> StoredRecord(const ClientOptions& o, const std::string& wireName) {
  ExchangeClient c(o);
  ByteStream p;
  PutString(p, wireName);
  Reply r = c.Call(Command::FetchProfile, p);
  if (r.status == server::kStatusProfileNotFound) return std::nullopt;
  ExpectStatus(r, Command::FetchProfile);
  std::string image = r.body.ReadBytes(r.body.Remaining());
  if (image.size() < server::kRecordCrcOffset) image.resize(server::kRecordCrcOffset, '\0');
  return server::RecordFromBytes(std::string_view(image).substr(server::kRecordOffset, server::kUserRecordSize));
}

BatchRecord MakeRecord(std::int32_t action, const std::vector<std::string>& fieldsUtf8) {
  if (fieldsUtf8.empty() || fieldsUtf8[0].empty()) throw BadArgument("a batch record needs a user name");
  if (fieldsUtf8.size() > 3) throw BadArgument("a batch record holds a name and at most two texts");
  if (action == server::kBatchDelete && fieldsUtf8.size() > 1)
    throw BadArgument("delete takes a user name only");
  BatchRecord b;
  b.action = action;
  b.name = Wire(fieldsUtf8[0], "the user name");
  if (fieldsUtf8.size() > 1) b.text2 = Wire(fieldsUtf8[1], "the second text");
  if (fieldsUtf8.size() > 2) b.text3 = Wire(fieldsUtf8[2], "the third text");
  return b;
}

// NAME[:TEXT2[:TEXT3]]
BatchRecord RecordFromOption(std::int32_t action, const std::string& value) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = value.find(':', start);
    if (colon == std::string::npos || fields.size() == 2) {
      fields.push_back(value.substr(start));
      break;
    }
    fields.push_back(value.substr(start, colon - start));
    start = colon + 1;
  }
  return MakeRecord(action, action == server::kBatchDelete ? std::vector<std::string>{value} : fields);
}

// Lines "update NAME [TEXT2 [TEXT3]]", "delete NAME", "create NAME [TEXT2 [TEXT3]]";
// blank lines and lines starting with '#' are skipped.
std::vector<BatchRecord> RecordsFromFile(const std::string& file) {
  std::istringstream in(ReadInputFile(file));
  std::vector<BatchRecord> records;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string verb, w;
    std::vector<std::string> fields;
    words >> verb;
    if (verb.empty() || verb[0] == '#') continue;
    while (words >> w) fields.push_back(w);
    const std::string where = file + ":" + std::to_string(number) + ": ";
    std::int32_t action = verb == "update" ? server::kBatchUpdate
                          : verb == "delete" ? server::kBatchDelete
                          : verb == "create" ? server::kBatchCreate
                                             : 0;
    if (!action) throw BadArgument(where + "expected update, delete or create, not \"" + verb + "\"");
    try {
      records.push_back(MakeRecord(action, fields));
    } catch (const BadArgument& e) {
      throw BadArgument(where + e.what());
    }
  }
  return records;
}

int Batch(const ClientOptions& o, const std::vector<BatchRecord>& records) {
  if (records.empty()) throw BadArgument("the batch is empty: give --update, --delete, --create or --file");
  // An update replaces the whole record, so it is built from the record the
  // profile holds when the server reaches it: the stored one, fetched first,
  // or the one an earlier record of this batch leaves (a create stores the
  // record it sends, a delete leaves no profile for the update to change).
  std::map<std::string, std::optional<server::UserRecord>> current;  // by wire name
  ByteStream p;
  p.WriteI32(static_cast<std::int32_t>(records.size()));
  for (const auto& b : records) {
    std::optional<server::UserRecord> base;
    if (b.action == server::kBatchUpdate) {
      auto known = current.find(b.name);
      if (known == current.end()) known = current.emplace(b.name, StoredRecord(o, b.name)).first;
      base = known->second;
    }
    server::UserRecord r = BuildRecord(b, base);
    p.Write(r.data(), r.size());
    server::UserRecord stored = r;
    server::SetBatchAction(stored, 0);
    if (b.action == server::kBatchDelete)
      current[b.name] = std::nullopt;
    else if (b.action == server::kBatchCreate || (b.action == server::kBatchUpdate && base))
      current[b.name] = stored;
  }
  ExchangeClient c(o);
  ExpectStatus(c.Call(Command::ApplyProfileBatch, p), Command::ApplyProfileBatch);
  std::printf("batch of %zu records sent and answered\n", records.size());
  return 0;
}

// ---- project locks ------------------------------------------------------------

int Lock(const ClientOptions& o, const std::string& project, const std::string& holder,
         const std::string& info, std::int32_t value) {
  ByteStream p;
  PutString(p, Wire(project, "the project"));
  PutString(p, Wire(holder, "the holder"));
  PutString(p, Wire(info, "the lock info"));
  p.WriteI32(value);
  ExchangeClient c(o);
  Reply r = c.Call(Command::LockProject, p);
  ExpectStatus(r, Command::LockProject);
  struct Result {
    std::int32_t granted;
    std::string holder, info;
  };
  Result res = Reading([&] {
    Result x;
    x.granted = r.body.ReadI32();
    x.holder = GetString(r.body);
    x.info = GetString(r.body);
    return x;
  });
  std::printf("%s\nholder: %s\ninfo:   %s\n", res.granted == 1 ? "granted" : "refused",
              Show(res.holder).c_str(), Show(res.info).c_str());
  return res.granted == 1 ? 0 : kExitRefused;
}

int Release(const ClientOptions& o, const std::string& project, const std::string& holder) {
  ByteStream p;
  PutString(p, Wire(project, "the project"));
  PutString(p, Wire(holder, "the holder"));
  ExchangeClient c(o);
  ExpectStatus(c.Call(Command::ReleaseLock, p), Command::ReleaseLock);
  std::printf("released the tracked lock\n");
  return 0;
}

// Runs a command; bad arguments exit 2 with one line.
Action Guarded(std::function<int(const ClientOptions&)> run) {
  return [run = std::move(run)](const ClientOptions& o) {
    try {
      return run(o);
    } catch (const BadArgument& e) {
      std::fprintf(stderr, "lexora-client: %s\n", e.what());
      return 2;
    }
  };
}

}  // namespace

void CommandSet::AddStoreCommands(CLI::App& app) {
  app.add_subcommand("list-ini", WithCode("names of the *.INI files of the data folder", Command::ListDataFiles))
      ->callback([this] { action_ = Guarded(ListIni); });

  auto* fetch = app.add_subcommand("fetch", WithCode("fetch a file of the data folder", Command::FetchDataFile));
  fetch->footer("A missing file comes back empty, as an empty one does.");
  fetch->add_option("name", storeName_, "the file's name in the data folder")->required();
  fetch->add_option("-o,--output", outFile_,
                    "where to write it; \"-\" for the standard output (default: NAME in the current folder)");
  fetch->callback([this] {
    action_ = Guarded([name = storeName_, out = outFile_](const ClientOptions& o) { return Fetch(o, name, out); });
  });

  auto* store = app.add_subcommand("store", WithCode("store a file into the data folder", Command::StoreDataFile));
  store->footer("A file of that name in the data folder is replaced.");
  store->add_option("file", storeFile_, "the local file")->required();
  store->add_option("name", storeName_, "the name in the data folder (default: the file's base name)");
  store->callback([this] {
    action_ = Guarded([file = storeFile_, name = storeName_](const ClientOptions& o) { return Store(o, file, name); });
  });

  app.add_subcommand("profiles", WithCode("count and user names of the profiles", Command::ListProfiles))
      ->callback([this] { action_ = Guarded(Profiles); });

  auto* profile = app.add_subcommand("profile", WithCode("fetch a user's profile file", Command::FetchProfile));
  profile->footer(
      "The reply carries no length, so the image ends with the 1 to 8 zero bytes that pad the reply; "
      "they are written too. Exit 1 when there is no such profile.");
  profile->add_option("name", storeName_, "the user's name")->required();
  profile->add_option("-o,--output", outFile_,
                      "where to write it; \"-\" for the standard output (default: NAME.str in the current folder)");
  profile->callback([this] {
    action_ = Guarded([name = storeName_, out = outFile_](const ClientOptions& o) { return Profile(o, name, out); });
  });

  auto* put = app.add_subcommand("put-profile", WithCode("store a profile file as it is", Command::StoreProfile));
  put->footer(
      "The profile is stored under the name its user record gives. The request carries no length, so "
      "the server also stores the 1 to 8 zero bytes that pad the request.");
  put->add_option("file", storeFile_, "the profile file (at least 130 bytes)")->required();
  put->callback([this] {
    action_ = Guarded([file = storeFile_](const ClientOptions& o) { return PutProfile(o, file); });
  });

  auto* batch = app.add_subcommand("batch", WithCode("update, delete and create profiles", Command::ApplyProfileBatch));
  batch->footer(
      "Records are sent in the order given. Update replaces the user record of an existing profile; "
      "that record is fetched first, so a text left out (and the bytes only the client program uses) "
      "keeps its stored value: NAME:TEXT2 changes the second text only, NAME::TEXT3 empties the "
      "second and sets the third. Create makes a profile from the template EmptyUser.str, replacing one of that name. "
      "The server answers alike whatever each record did.");
  auto* update = batch->add_option("--update", batchUpdate_, "NAME[:TEXT2[:TEXT3]] ...");
  auto* del = batch->add_option("--delete", batchDelete_, "NAME ...");
  auto* create = batch->add_option("--create", batchCreate_, "NAME[:TEXT2[:TEXT3]] ...");
  auto* file = batch->add_option("--file", batchFile_,
                                 "lines \"update NAME [TEXT2 [TEXT3]]\", \"delete NAME\", \"create NAME\"; "
                                 "# starts a comment line");
  batch->callback([this, batch, update, del, create, file] {
    // The options are taken in the order they were given, so that for
    // example a delete followed by a create of one name makes a fresh profile.
    std::vector<std::pair<const CLI::Option*, std::string>> given;
    std::map<const CLI::Option*, std::size_t> next;
    for (const CLI::Option* opt : batch->parse_order()) {
      const auto& results = opt->results();
      std::size_t& i = next[opt];
      if (i < results.size()) given.emplace_back(opt, results[i++]);
    }
    action_ = Guarded([given, update, del, create, file](const ClientOptions& o) {
      std::vector<BatchRecord> records;
      for (const auto& [opt, value] : given) {
        if (opt == file) {
          auto fromFile = RecordsFromFile(value);
          records.insert(records.end(), fromFile.begin(), fromFile.end());
        } else {
          std::int32_t action = opt == update ? server::kBatchUpdate
                                : opt == del  ? server::kBatchDelete
                                : opt == create ? server::kBatchCreate
                                                : 0;
          if (action) records.push_back(RecordFromOption(action, value));
        }
      }
      return Batch(o, records);
    });
  });

  auto* lock = app.add_subcommand("lock", WithCode("lock a project", Command::LockProject));
  lock->footer(
      "Prints granted or refused, the holder and the lock info of the project. Exit 0 when granted, "
      "3 when another holder has it. A granted lock becomes the tracked one that release frees.");
  lock->add_option("project", lockProject_, "project key (letter case counts)")->required();
  lock->add_option("holder", lockHolder_, "who asks (the server upper-cases it)")->required();
  lock->add_option("info", lockInfo_, "text kept with a new lock");
  lock->add_option("--value", lockValue_, "number kept with a new lock")->capture_default_str();
  lock->callback([this] {
    action_ = Guarded([p = lockProject_, h = lockHolder_, i = lockInfo_, v = lockValue_](const ClientOptions& o) {
      return Lock(o, p, h, i, v);
    });
  });

  auto* release = app.add_subcommand("release", WithCode("release the tracked lock", Command::ReleaseLock));
  release->footer(
      "The server frees the most recent lock it granted; the project and holder are sent but do not "
      "choose what is released.");
  release->add_option("project", lockProject_, "project key sent with the request");
  release->add_option("holder", lockHolder_, "holder sent with the request");
  release->callback([this] {
    action_ = Guarded([p = lockProject_, h = lockHolder_](const ClientOptions& o) { return Release(o, p, h); });
  });
}

}  // namespace nxr::client
