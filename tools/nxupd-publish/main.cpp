// nxupd-publish: writes an update's manifest entry, parts list and part
// documents into a tree that a static HTTP server can serve as it is; signs
// it under the publisher's own state (PublisherState.h), makes and shows
// keys, makes, signs and publishes root documents, renews signatures and
// checks a published site.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/trust/TTrustSettings.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "tools/nxupd-publish/PublisherState.h"
#include "tools/nxupd-publish/RootCommands.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/SiteVerifier.h"
#include "tools/nxupd-publish/UpdatePublisher.h"

namespace {

namespace tools = nxr::tools;
namespace engine = nxr::engine;

// Exit codes: 0 on success, kRefused when a command ran and was refused or failed, kBadArguments
// for a command line that is rejected before any work.
constexpr int kRefused = 1;
constexpr int kBadArguments = 2;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Returns code, so callers can write return Fail(...).
int Fail(const std::string& line, int code) {
  std::cerr << "nxupd-publish: " << line << "\n";
  return code;
}

// Notes go to stderr with the same prefix as errors, one line each.
void Notes(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::cerr << "nxupd-publish: " << l << "\n";
}

// Public keys given on the command line (a key, or a file of them); false
// after saying why.
bool ReadKeys(const std::vector<std::string>& texts, const char* option, engine::TTrustKeys& keys) {
  // Each text is either a key or a file of keys, added to keys in order; the first text that fails
  // stops the reading after saying why.
  for (const auto& t : texts) {
    std::string why;
    if (!tools::AddPublicKeys(t, keys, why)) {
      Fail(std::string(option) + ": " + why, kBadArguments);
      return false;
    }
  }
  return true;
}

// The state folder given, else the default one of the site.
bool StateFolder(std::string& stateDir, const std::string& site) {
  // A given folder is kept as it is; otherwise the default folder of the site name, or of
  // kDefaultSiteName when the name is empty.
  if (!stateDir.empty()) return true;
  std::string why;
  const auto folder = tools::DefaultStateFolder(site.empty() ? tools::kDefaultSiteName : site, why);
  if (!folder) {
    Fail("no state folder: " + why, kBadArguments);
    return false;
  }
  stateDir = *folder;
  return true;
}

bool CheckSiteName(const std::string& site) {
  // An empty name passes, since it means "the state's name" or the default.
  if (site.empty() || engine::IsSiteName(site)) return true;
  Fail("--site-name must be 1 to 64 of A-Z a-z 0-9 . _ -, starting with a letter or digit", kBadArguments);
  return false;
}

// A threshold of 1 up to the number of keys given (any number from 1 when
// none are given: the command asks for them itself).
bool CheckThreshold(std::size_t threshold, const engine::TTrustKeys& keys, const char* option, const char* keyOption) {
  // With 3 keys given, thresholds 1 to 3 pass; with none given, up to kMaxRoleKeys pass, because
  // the command asks for the keys itself.
  const std::size_t most = keys.Empty() ? engine::kMaxRoleKeys : keys.Keys().size();
  if (threshold >= 1 && threshold <= most) return true;
  Fail(std::string(option) + " must be between 1 and the " + std::to_string(most) + " keys given with " + keyOption,
       kBadArguments);
  return false;
}

// Only the public key goes to stdout, so it can be captured or piped; everything else goes to
// stderr. Without --unencrypted, the passphrase comes from the file given or is asked for.
int Keygen(const std::string& out, bool unencrypted, const std::string& passphraseFile) {
  try {
    const auto key = tools::TSigningKey::Generate();
    if (unencrypted) {
      key.Save(out);
    } else {
      const tools::TPassphrase passphrase = tools::NewPassphrase({passphraseFile}, out);
      key.SaveEncrypted(out, passphrase);
    }
    std::cerr << "nxupd-publish: " << (unencrypted ? "unencrypted" : "encrypted") << " key written to " << out
              << " (keep it secret; key id " << key.Public().Id << ")\n"
              << "public key (for the agents' UpdateKeys setting, root documents and verify --key):\n";
    std::cout << key.Public().Base64() << "\n";
    return 0;
  } catch (const tools::KeyError& e) {
    return Fail(e.what(), kRefused);
  }
}

// As in keygen, the base64 key goes to stdout and the key id to stderr.
int Pubkey(const std::string& keyFile) {
  try {
    const auto key = tools::TSigningKey::ReadPublic(keyFile);
    std::cout << key.Base64() << "\n";
    std::cerr << "key id " << key.Id << "\n";
    return 0;
  } catch (const tools::KeyError& e) {
    return Fail(e.what(), kRefused);
  }
}

// url is taken by value because trailing '/' are removed from it below.
int Verify(const std::vector<std::string>& keyTexts, std::size_t threshold, const std::string& siteName,
           const std::string& site, std::string url) {
  engine::TTrustKeys keys;
  if (!ReadKeys(keyTexts, "--key", keys)) return kBadArguments;
  // site.empty() == url.empty() holds both when neither is given and when both are, and both cases
  // are refused.
  if (site.empty() == url.empty()) return Fail("verify needs exactly one of --site and --url (see --help)", kBadArguments);
  // The threshold is checked against the number of keys actually read, which can differ from the
  // number of --key options when a file holds several keys.
  if (threshold < 1 || threshold > keys.Keys().size())
    return Fail("--keys-threshold must be between 1 and the " + std::to_string(keys.Keys().size()) + " keys given",
                kBadArguments);
  if (!CheckSiteName(siteName)) return kBadArguments;
  // As an agent whose UpdateKeys are these keys, UpdateKeysThreshold the
  // threshold and UpdateSite the name (the keys built into the agents by
  // their maker, if any, are not added here).
  engine::TTrustSetup trust;
  // The setup is built as an agent's would be from these settings: the initial root comes from the
  // keys and threshold, and the site name is pinned.
  trust.Checked = true;
  trust.Initial = engine::TRootDocument::FromKeys(keys, threshold);
  trust.PinnedSite = siteName;
  tools::SiteReport report;
  if (!site.empty()) {
    // FolderFetch drops leading folders until the path is found, so the "site:" host placed before
    // kManifestPath does not matter.
    report = tools::VerifySite(trust, "site:" + std::string(engine::kManifestPath), tools::FolderFetch(site), Now());
  } else {
    while (!url.empty() && url.back() == '/') url.pop_back();
    report = tools::VerifySite(trust, url + std::string(engine::kManifestPath), tools::HttpFetch(), Now());
  }
  for (const auto& p : report.Problems) std::cout << "refused: " << p << "\n";
  // Sequence 0 means no signature was accepted, and the signature line is left out.
  if (report.Sequence != 0)
    std::cout << "signature: sequence " << report.Sequence << ", expires " << report.Expires << ", root version "
              << report.RootVersion << (report.Site.empty() ? "" : ", site " + report.Site) << "\n";
  std::cout << report.Updates << " updates, " << report.Parts << " parts, " << report.Bytes << " bytes checked: "
            << (report.Trusted ? "the site is trusted" : "the site is NOT trusted") << "\n";
  // Only a trusted site exits with 0, so scripts can test the result.
  return report.Trusted ? 0 : kRefused;
}

// Options that every signing command shares.
struct SigningArgs {
  // The signing options shared by publishing and resign; they are parsed here and copied into the
  // command's options by ApplyTo.
  std::vector<std::string> signKeys;
  std::string passphraseFile;
  std::string stateDir;
  std::string siteName;
  bool adopt = false;
  std::vector<std::string> keys;
  std::size_t keysThreshold = 1;

  // stateNames differs per command: the top-level command cannot offer "--state", which is already
  // the update's state option.
  void Add(CLI::App* app, const std::string& stateNames) {
    app->add_option(stateNames, stateDir,
                    "the publisher's state folder (default: $XDG_STATE_HOME/nxupd-publish/<site name>/, "
                    "else ~/.local/state/...)");
    app->add_option("--site-name", siteName,
                    "the site's name in its signatures (default: the state's; a new state: \"updates\")");
    app->add_option("--passphrase-file", passphraseFile,
                    "the passphrase of encrypted key files: the file's first line (default: asked on the terminal)");
    app->add_flag("--adopt", adopt,
                  "take over a served site that the state does not know (or that differs from it), after checking "
                  "it with --key");
    // allow_extra_args(false) makes each --key take one value, so several keys need repeated
    // options.
    app->add_option("--key", keys, "with --adopt: an agents' public key, or a file of them (repeatable)")
        ->allow_extra_args(false);
    app->add_option("--keys-threshold", keysThreshold, "with --adopt: how many of the --key keys must sign")
        ->capture_default_str();
  }
  // Fills in the state folder and reads the keys; false after saying why.
  bool Resolve(engine::TTrustKeys& adoptKeys) {
    // The order matters: names and keys are checked before the state folder is looked up, so a bad
    // argument is reported first.
    if (!CheckSiteName(siteName)) return false;
    if (!ReadKeys(keys, "--key", adoptKeys)) return false;
    // --key is only used to check a site being adopted, so giving it without --adopt is an error
    // rather than being ignored.
    if (!keys.empty() && !adopt) {
      Fail("--key is for --adopt (and verify): give --adopt too, or leave --key out", kBadArguments);
      return false;
    }
    if (!CheckThreshold(keysThreshold, adoptKeys, "--keys-threshold", "--key")) return false;
    return StateFolder(stateDir, siteName);
  }
  // Resolve, then the signing fields of PublishOptions or ResignOptions.
  template <class Options>
  bool ApplyTo(Options& o) {
    // This works for both PublishOptions and ResignOptions, which share these field names; the
    // keys are read straight into o.Keys.
    if (!Resolve(o.Keys)) return false;
    o.SignKeyFiles = signKeys;
    o.Passphrase.File = passphraseFile;
    o.StateDir = stateDir;
    o.SiteName = siteName;
    o.Adopt = adopt;
    o.KeysThreshold = keysThreshold;
    return true;
  }
};

// Printed to stderr like the rest of the summary.
void PrintSignature(const tools::PublishResult& r) {
  std::cerr << "  signature  " << r.SignaturePath << " (sequence " << r.Sequence << ", expires " << r.Expires
            << ", site " << r.Site << ", root version " << r.RootVersion << ")\n";
}

}  // namespace

// The top-level options fill o directly and mean "publish"; each subcommand has its own variables,
// and at most one subcommand runs.
int main(int argc, char** argv) {
  tools::PublishOptions o;
  CLI::App app{
      "Publishes an update for the update agent: writes the manifest\n"
      "<out>/upload/update/xml/cvupd_2025.xml (adding to an existing one), the parts list\n"
      "and the part documents, with absolute addresses under --base-url; with --sign also\n"
      "the signature document cvupd_2025.xml.sig, after checking the served folder against\n"
      "the publisher's own state (--state-dir). Serve <out> with any static HTTP server,\n"
      "e.g.  python3 -m http.server 8000 -d <out>\n"
      "\n"
      "  nxupd-publish keygen --out KEY             makes a key (encrypted with a passphrase)\n"
      "  nxupd-publish pubkey KEY                   shows a key file's public key\n"
      "  nxupd-publish resign --out DIR --sign KEY  renews the signature\n"
      "  nxupd-publish root new|sign|publish ...    makes, signs and publishes root documents\n"
      "  nxupd-publish verify --key PUB --site DIR  checks a published site as an agent would",
      "nxupd-publish"};
  app.add_option("--out", o.OutDir, "root folder of the served tree");
  app.add_option("--base-url", o.BaseUrl, "address the tree is served at, e.g. http://127.0.0.1:8000");
  app.add_option("--file", o.InputFile, "the update file");
  app.add_option("--id", o.Id, "number of the update");
  app.add_option("--name", o.Name, "published file name (default: the file's own name)");
  app.add_option("--date", o.Date, "publication date dd.mm.yyyy (default: today)");
  app.add_option("--descr", o.Descr, "description (UTF-8)");
  app.add_option("--access", o.Access, "access text, kept by the agent");
  app.add_option("--updver", o.UpdVer,
                 "assembly mode: 1 = one base64 text over all parts, 2 = a text per part")
      ->capture_default_str();
  app.add_option("--part-size", o.PartSize, "bytes of the update per part")->capture_default_str();
  app.add_option("--state", o.State, "0 offers the update; any other value withholds it")
      ->capture_default_str();
  app.add_option("--parts-dir", o.PartsDir, "folder of parts lists and parts, relative to --out")
      ->capture_default_str();
  app.add_option("--files-dir", o.FilesDir, "address folder of the update's `file` attribute")
      ->capture_default_str();
  SigningArgs publishArgs;
  // Repeatable for roots that need several signatures; --sign makes the run a signing one.
  app.add_option("--sign", publishArgs.signKeys,
                 "key file (from keygen): sign the site, its sequence number increased by one (repeatable when "
                 "the site's root needs several signatures)")
      ->allow_extra_args(false);
  app.add_option("--expires", o.ExpiresDays, "days the signature stays valid (with --sign)")->capture_default_str();
  publishArgs.Add(&app, "--state-dir");
  bool quiet = false;
  // Quiet drops the progress line and the summary, but not notes or errors.
  app.add_flag("-q,--quiet", quiet, "no progress and no summary");

  std::string keyOut, keyPassphrase;
  bool unencrypted = false;
  auto* keygen = app.add_subcommand("keygen", "make a key: the private key file (its owner's alone, encrypted with "
                                              "a passphrase) and the public key, printed");
  // Marked required, so keygen cannot run without a target file.
  keygen->add_option("--out", keyOut, "key file to create (never overwritten)")->required();
  auto* unencryptedFlag =
      keygen->add_flag("--unencrypted", unencrypted, "write the private key unencrypted (for automation)");
  // A passphrase file makes no sense with an unencrypted key, so CLI11 refuses the two together.
  keygen->add_option("--passphrase-file", keyPassphrase, "the passphrase: the file's first line (default: asked twice "
                                                         "on the terminal)")
      ->excludes(unencryptedFlag);

  std::string pubkeyFile;
  auto* pubkey = app.add_subcommand("pubkey", "print a key file's public key (stdout) and key id (stderr)");
  pubkey->add_option("KEYFILE", pubkeyFile, "the key file")->required();

  std::vector<std::string> verifyKeys;
  std::string verifySite, verifyUrl, verifyName;
  std::size_t verifyThreshold = 1;
  auto* verify = app.add_subcommand("verify", "check a published site as an agent with these keys would");
  verify->add_option("--key", verifyKeys, "public key, or a file holding public keys (repeatable)")
      ->required()
      ->allow_extra_args(false);
  verify->add_option("--keys-threshold", verifyThreshold, "how many of the keys must sign (UpdateKeysThreshold)")
      ->capture_default_str();
  verify->add_option("--site-name", verifyName, "the site name the agents pin (UpdateSite)");
  verify->add_option("--site", verifySite, "the site's folder (the --out of the publications)");
  verify->add_option("--url", verifyUrl, "the site's address (the agents' UpdateServer)");

  tools::ResignOptions resignOptions;
  SigningArgs resignArgs;
  bool resignQuiet = false;
  auto* resign = app.add_subcommand("resign", "renew the signature over the manifest last signed (sequence + 1, new "
                                              "issue and expiry times), after checking the served folder");
  resign->add_option("--out", resignOptions.OutDir, "root folder of the served tree")->required();
  resign->add_option("--sign", resignArgs.signKeys, "key file to sign with (repeatable)")
      ->required()
      ->allow_extra_args(false);
  resign->add_option("--expires", resignOptions.ExpiresDays, "days the signature stays valid")->capture_default_str();
  resignArgs.Add(resign, "--state,--state-dir");
  resign->add_flag("-q,--quiet", resignQuiet, "no summary");

  auto* root = app.add_subcommand("root", "root documents: which keys the agents trust for the site");
  // Plain "root" with no action is refused by the parser.
  root->require_subcommand(1);
  tools::RootNewOptions newOptions;
  std::vector<std::string> newRootKeys, newSigningKeys;
  std::uint64_t newFloor = 0;
  auto* rootNew = root->add_subcommand("new", "write an unsigned root document of the version after the state's");
  rootNew->add_option("--state,--state-dir", newOptions.StateDir, "the publisher's state folder (default: that of "
                                                                  "--site-name)");
  rootNew->add_option("--site-name", newOptions.SiteName, "the site's name (default: the state's)");
  rootNew->add_option("--root-key", newRootKeys, "a root key: base64, or a file holding one (repeatable)")
      ->required()
      ->allow_extra_args(false);
  rootNew->add_option("--root-threshold", newOptions.RootThreshold, "how many root keys must sign")->required();
  rootNew->add_option("--signing-key", newSigningKeys, "a signing key: base64, or a file holding one (repeatable)")
      ->required()
      ->allow_extra_args(false);
  rootNew->add_option("--signing-threshold", newOptions.SigningThreshold, "how many signing keys must sign")
      ->required();
  rootNew->add_option("--expires-days", newOptions.ExpiresDays, "days the root stays trusted")->capture_default_str();
  // The option object is kept so that a given value, even 0, can be told apart from the default.
  auto* floorOption = rootNew->add_option("--sequence-floor", newFloor,
                                          "the sequence agents start from under this root (default: the last the "
                                          "state signed)");
  rootNew->add_option("--out-file", newOptions.OutFile, "the document to write (never overwritten)")->required();

  tools::RootSignOptions signOptions;
  auto* rootSign = root->add_subcommand("sign", "add signatures to a root document (on any machine)");
  rootSign->add_option("FILE", signOptions.File, "the root document")->required();
  rootSign->add_option("--key", signOptions.KeyFiles, "key file to sign with (repeatable)")
      ->required()
      ->allow_extra_args(false);
  rootSign->add_option("--passphrase-file", signOptions.Passphrase.File,
                       "the passphrase of encrypted key files: the file's first line (default: asked)");
  auto* signState = rootSign->add_option("--state,--state-dir", signOptions.StateDir,
                                         "a state folder whose current root is the one before (to check the keys)");
  // The keys are checked against either a state folder or a previous document, never both.
  rootSign->add_option("--previous", signOptions.PreviousFile, "the root document before this one (to check the keys)")
      ->excludes(signState);

  tools::RootPublishOptions rootPublishOptions;
  std::vector<std::string> rootPublishKeys;
  auto* rootPublish = root->add_subcommand("publish", "check a signed root document as agents do and serve it "
                                                      "beside the manifest");
  rootPublish->add_option("FILE", rootPublishOptions.File, "the root document")->required();
  rootPublish->add_option("--state,--state-dir", rootPublishOptions.State.StateDir,
                          "the publisher's state folder (default: that of the document's site)");
  rootPublish->add_option("--out", rootPublishOptions.State.OutDir, "root folder of the served tree")->required();
  rootPublish->add_option("--key", rootPublishKeys,
                          "an agents' configured public key, or a file of them (root version 0; repeatable)")
      ->allow_extra_args(false);
  rootPublish->add_option("--keys-threshold", rootPublishOptions.State.KeysThreshold,
                          "how many of the --key keys must sign (UpdateKeysThreshold)")
      ->capture_default_str();
  rootPublish->add_flag("--adopt", rootPublishOptions.State.Adopt,
                        "take over a served site that the state does not know, after checking it with --key");

  // Zero subcommands means publish.
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help is printed by CLI11 and the run exits with its code.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Any other parse error exits with kBadArguments.
    return Fail(std::string(e.what()) + " (see --help)", kBadArguments);
  }

  // Every exception from a subcommand ends as kRefused with its message.
  try {
    if (keygen->parsed()) return Keygen(keyOut, unencrypted, keyPassphrase);
    if (pubkey->parsed()) return Pubkey(pubkeyFile);
    if (verify->parsed()) return Verify(verifyKeys, verifyThreshold, verifyName, verifySite, verifyUrl);

    if (resign->parsed()) {
      if (!resignArgs.ApplyTo(resignOptions)) return kBadArguments;
      const auto r = tools::Resign(resignOptions);
      Notes(r.Notes);
      if (!resignQuiet) {
        std::cerr << "signed again: " << r.ManifestPath << "\n";
        PrintSignature(r);
      }
      return 0;
    }

    if (rootNew->parsed()) {
      if (!CheckSiteName(newOptions.SiteName)) return kBadArguments;
      if (!ReadKeys(newRootKeys, "--root-key", newOptions.RootKeys) ||
          !ReadKeys(newSigningKeys, "--signing-key", newOptions.SigningKeys) ||
          !CheckThreshold(newOptions.RootThreshold, newOptions.RootKeys, "--root-threshold", "--root-key") ||
          !CheckThreshold(newOptions.SigningThreshold, newOptions.SigningKeys, "--signing-threshold", "--signing-key"))
        return kBadArguments;
      // Beyond CheckThreshold, each role is capped at kMaxRoleKeys keys.
      if (newOptions.RootKeys.Keys().size() > engine::kMaxRoleKeys ||
          newOptions.SigningKeys.Keys().size() > engine::kMaxRoleKeys)
        return Fail("at most " + std::to_string(engine::kMaxRoleKeys) + " keys in each role", kBadArguments);
      if (newOptions.ExpiresDays < 1 || newOptions.ExpiresDays > 3650)
        return Fail("--expires-days must be between 1 and 3650", kBadArguments);
      // Without either one, there is no way to tell which state folder to use.
      if (newOptions.StateDir.empty() && newOptions.SiteName.empty())
        return Fail("give --state-dir DIR or --site-name NAME (whose default state folder is taken)", kBadArguments);
      if (!StateFolder(newOptions.StateDir, newOptions.SiteName)) return kBadArguments;
      // SequenceFloor is set only when the option was given, leaving NewRoot's default otherwise.
      if (floorOption->count() > 0) newOptions.SequenceFloor = newFloor;
      Notes(tools::NewRoot(newOptions, Now()).Lines);
      return 0;
    }
    if (rootSign->parsed()) {
      Notes(tools::SignRoot(signOptions).Lines);
      return 0;
    }
    if (rootPublish->parsed()) {
      if (!ReadKeys(rootPublishKeys, "--key", rootPublishOptions.State.Keys) ||
          !CheckThreshold(rootPublishOptions.State.KeysThreshold, rootPublishOptions.State.Keys, "--keys-threshold",
                          "--key"))
        return kBadArguments;
      // With no state folder given, the document is read (at most kMaxRootDocumentBytes) and
      // parsed to find its site, whose default folder is then used. A file that cannot be read or
      // parsed is refused.
      if (rootPublishOptions.State.StateDir.empty()) {
        // The default state folder is that of the document's site.
        const auto bytes = nxr::platform::ReadRegularFile(rootPublishOptions.File, engine::kMaxRootDocumentBytes);
        std::string why;
        const auto doc = bytes ? tools::ParseRootDraft(*bytes, why) : std::nullopt;
        if (!doc) return Fail(rootPublishOptions.File + " is not a root document" + (why.empty() ? "" : ": " + why), kRefused);
        if (!StateFolder(rootPublishOptions.State.StateDir, doc->Site)) return kBadArguments;
      }
      Notes(tools::PublishRoot(rootPublishOptions, Now()).Lines);
      return 0;
    }
  } catch (const tools::PublishError& e) {
    return Fail(e.what(), kRefused);
  } catch (const tools::KeyError& e) {
    return Fail(e.what(), kRefused);
  } catch (const std::exception& e) {
    return Fail(e.what(), kRefused);
  }

  // These are checked here, not with required(), because the subcommands run without them; Id
  // starts at -1, so only a value of 0 or more counts as given.
  for (const auto& [given, name] : {std::pair{!o.OutDir.empty(), "--out"}, std::pair{!o.BaseUrl.empty(), "--base-url"},
                                    std::pair{!o.InputFile.empty(), "--file"}, std::pair{o.Id >= 0, "--id"}}) {
    if (!given) return Fail(std::string(name) + " is required (see --help)", kBadArguments);
  }
  // Without --sign, every signing-only option is refused, so none of them is silently ignored.
  if (!publishArgs.signKeys.empty()) {
    if (!publishArgs.ApplyTo(o)) return kBadArguments;
  } else if (publishArgs.adopt || !publishArgs.keys.empty() || !publishArgs.stateDir.empty() ||
             !publishArgs.siteName.empty() || !publishArgs.passphraseFile.empty()) {
    return Fail("--adopt, --key, --state-dir, --site-name and --passphrase-file are for signing: give --sign KEYFILE",
                kBadArguments);
  }
  // Progress is shown only on a terminal, where the \r redraws happen on one line.
  const bool showProgress = !quiet && nxr::platform::StderrIsTerminal();
  if (showProgress) {
    o.Progress = [](std::int64_t done, std::int64_t total) {
      // An empty file reports 100%; 524288 of 1048576 bytes prints " 50%".
      const int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
      std::fprintf(stderr, "\r%3d%%  %lld of %lld bytes", pct, static_cast<long long>(done),
                   static_cast<long long>(total));
      std::fflush(stderr);
    };
  }
  try {
    const auto r = tools::PublishUpdate(o);
    // Ends the progress line so later output starts on a new one.
    if (showProgress) std::fputc('\n', stderr);
    Notes(r.Notes);
    if (!quiet) {
      std::cerr << "published update " << o.Id << ": " << r.Size << " bytes, md5 " << r.Md5 << ", "
                << r.PartCount << " parts\n  manifest   " << r.ManifestPath << "\n  parts list "
                << r.PartsListPath << "\n";
      if (!r.SignaturePath.empty()) PrintSignature(r);
    }
    return 0;
  } catch (const std::exception& e) {
    // A failure also closes the progress line before the error is printed.
    if (showProgress) std::fputc('\n', stderr);
    return Fail(e.what(), kRefused);
  }
}
