#!/usr/bin/env python3
"""Keeps the README and the guides under docs/ true to the programs.

Fenced blocks are read by their info string:
  sh       run: all sh blocks of one document, in order, as one bash script
           (set -euo pipefail) in an empty temporary folder that is also HOME,
           with the built programs on PATH and NXR_REGISTRY_FILE naming an empty
           file there; bounded in time, its whole process group ended after.
  console  Linux commands that are not run here (root, packages, services);
  bat      Windows commands, likewise.
For every block of those three kinds, each command that calls one of our
programs is checked: its options and sub-commands must be ones the program's
--help names, and so must every option its man page names. A file of the
repository named on a command line (scripts/, tests/, bench/, docs/,
packaging/) must exist, and an option given to one of our scripts must appear
in that script. cmake presets and ctest labels must exist. A code span in
the text that starts with one of our programs is checked as a command line
too; relative links must reach their file and heading.

Man pages (packaging/debian/man): each has the sections NAME, SYNOPSIS,
DESCRIPTION, OPTIONS, EXIT STATUS and SEE ALSO; every option its SYNOPSIS and
OPTIONS name is in the program's --help (its own or a sub-command's), and
every option the --help texts name appears in the page.

Documents that scripts/package-debian.sh installs under /usr/share/doc: a
link to another guide must reach it there too, or name the path it is
installed at (/usr/share/doc/<package>/<file>) within the next lines.

Usage: check_guides.py --repo DIR --build DIR [--run] [--timeout S] [FILE...]
Without FILEs: README.md and docs/*.md. Exit 0 when all holds, 1 otherwise.
"""

import argparse
import glob
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

PROGRAMS = ["nxupd-publish", "nxupd-pass", "nxupd-config", "lexora-client",
            "NXUpdApp", "SvcLexora", "AppLexora"]
# Programs whose first word after the options is a sub-command.
SUBCOMMANDS = {"nxupd-publish", "nxupd-config", "lexora-client"}
# Words that may stand before the command itself.
PREFIXES = {"sudo", "env", "nohup", "exec", "command", "time", "nice", "then", "do", "else", "!"}
# Options of sudo and runuser that stand before the command, and whether each takes a value.
RUNAS_OPTIONS = {"-u": True, "-g": True, "-n": False, "-E": False, "-H": False, "-i": False,
                 "-s": False, "--": False}
REPO_DIRS = ("scripts/", "tests/", "bench/", "docs/", "packaging/")
BLOCK_KINDS = ("sh", "console", "bat")


def fenced_blocks(text):
    """(info word, first line number, lines) of every fenced block."""
    blocks, lines = [], text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^\s*(```+|~~~+)\s*([^\s`]*)", lines[i])
        if not m:
            i += 1
            continue
        fence, info, start, body = m.group(1), m.group(2).lower(), i + 1, []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i])
            i += 1
        blocks.append((info, start + 1, body))
        i += 1
    return blocks


def logical_lines(body):
    """Lines of a block with continuations joined: (line offset, text)."""
    out, acc, first = [], "", None
    for n, line in enumerate(body):
        if first is None:
            first = n
        if line.rstrip().endswith("\\"):
            acc += line.rstrip()[:-1] + " "
            continue
        out.append((first, acc + line))
        acc, first = "", None
    if acc:
        out.append((first, acc))
    return out


def simple_commands(line, windows):
    """Token lists of the simple commands of one line (pipes, ;, &&, || split)."""
    if windows:
        # cmd.exe: no quotes of the POSIX kind; a rem or :: line is a comment.
        stripped = line.strip()
        if not stripped or stripped.lower().startswith("rem ") or stripped.startswith("::"):
            return []
        line = re.sub(r"\s#.*$", "", line)
        parts = re.split(r"&&|\|\||[|&]", line)
        return [p.replace('"', "").split() for p in parts if p.strip()]
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|()<>")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    try:
        tokens = list(lexer)
    except ValueError:
        return [line.split()]
    commands, cur = [], []
    for t in tokens:
        if t and all(c in ";&|()" for c in t):
            if cur:
                commands.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        commands.append(cur)
    return commands


def without_fences(text):
    """The text with its fenced blocks blanked out, line for line."""
    out, inside = [], False
    for line in text.split("\n"):
        if re.match(r"^\s*(```|~~~)", line):
            inside = not inside
            out.append("")
        else:
            out.append("" if inside else line)
    return "\n".join(out)


def heading_anchors(path):
    """The anchors a renderer gives the headings of a Markdown file."""
    with open(path, encoding="utf-8") as f:
        text = without_fences(f.read())
    anchors = set()
    for h in re.findall(r"^#{1,6}\s+(.*?)\s*#*\s*$", text, flags=re.MULTILINE):
        slug = re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-")
        anchors.add(slug)
    return anchors


def command_word(tokens):
    """Index of the command word, past assignments and prefixes."""
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t in ("sudo", "runuser"):
            i += 1
            while i < len(tokens) and tokens[i] in RUNAS_OPTIONS:
                i += 2 if RUNAS_OPTIONS[tokens[i]] else 1
            continue
        if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", t) or t in PREFIXES:
            i += 1
            continue
        if t == "timeout":
            i += 1
            while i < len(tokens) and (tokens[i].startswith("-") or re.match(r"^\d", tokens[i])):
                i += 1
            continue
        return i
    return None


def program_of(word):
    base = re.split(r"[\\/]", word)[-1]
    if base.lower().endswith(".exe"):
        base = base[:-4]
    for p in PROGRAMS:
        if base.lower() == p.lower():
            return p
    return None


class Checker:
    def __init__(self, repo, build):
        self.repo, self.build = repo, build
        self.errors = []
        self.help = {}
        self.man = {}
        self.paths = {}
        self.presets = set()
        self.labels = set()

    def fail(self, where, what):
        self.errors.append(f"{where}: {what}")

    # ---- what the programs and the repository say about themselves
    def load(self):
        for p in PROGRAMS:
            found = sorted(glob.glob(os.path.join(self.build, "**", p), recursive=True))
            found = [f for f in found if os.path.isfile(f) and os.access(f, os.X_OK)]
            if not found:
                self.fail(p, f"not built under {self.build}")
                continue
            self.paths[p] = found[0]
            self.help[p] = self.run_help([found[0]])
            for man in glob.glob(os.path.join(self.repo, "packaging/debian/man", p + ".[0-9]")):
                with open(man, encoding="utf-8") as f:
                    self.man[p] = f.read().replace("\\-", "-").replace("\\(en", "-")
        with open(os.path.join(self.repo, "CMakePresets.json"), encoding="utf-8") as f:
            presets = json.load(f)
        for kind in ("configurePresets", "buildPresets", "testPresets", "workflowPresets"):
            self.presets |= {p["name"] for p in presets.get(kind, [])}
        for cm in glob.glob(os.path.join(self.repo, "**", "CMakeLists.txt"), recursive=True):
            with open(cm, encoding="utf-8") as f:
                for m in re.finditer(r'LABELS\s+"?([^)"\n]+)"?', f.read()):
                    self.labels |= set(re.split(r"[;\s]+", m.group(1).strip()))

    @staticmethod
    def run_help(argv):
        r = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, NXR_REGISTRY_FILE="/nonexistent"))
        return r.stdout + r.stderr

    def sub_help(self, program, sub):
        """The help of a sub-command, with the program's own (options of both may be given)."""
        key = (program, sub.lower())
        if key not in self.help:
            self.help[key] = self.help[program] + "\n" + self.run_help([self.paths[program]] + sub.split())
        return self.help[key]

    def subcommands_of(self, program, sub):
        """Sub-command names that the help of one sub-command lists."""
        text = self.run_help([self.paths[program], sub])
        return set(re.findall(r"^\s+([a-z][a-z0-9-]*)\s{2,}", text.split("Subcommands:", 1)[1], re.MULTILINE)) \
            if "Subcommands:" in text else set()

    def named_by_help(self, program, word, sub=None):
        text = self.sub_help(program, sub) if sub else self.help.get(program, "")
        return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text, re.IGNORECASE) is not None

    # ---- one command of a document
    def check_command(self, where, tokens, windows):
        i = command_word(tokens)
        if i is None:
            return
        word, args = tokens[i], tokens[i + 1:]
        program = program_of(word)
        if program:
            self.check_program(where, program, args, windows)
            return
        if word in ("cmake", "ctest"):
            self.check_cmake(where, word, args)
        for t in [word] + args:
            rel = t.lstrip("./")
            if rel.startswith(REPO_DIRS) and not any(c in rel for c in "*$<>{"):
                path = os.path.join(self.repo, rel.rstrip("/"))
                if not os.path.exists(path):
                    self.fail(where, f"{rel} does not exist")
                elif t is word and os.path.isfile(path):
                    self.check_script_options(where, rel, path, args)

    def check_program(self, where, program, args, windows):
        if program not in self.help:
            return
        sub_seen = program not in SUBCOMMANDS
        sub = None
        skip_value = False
        for a in args:
            if a in (">", ">>", "<", "2>", "2>&1") or a.startswith(("$(", "`")):
                break
            if windows and a.startswith("/") and len(a) > 1 and a[1:].isalpha():
                a = "-" + a[1:]
            if a.startswith("-") and len(a) > 1 and not re.match(r"^-\d", a):
                opt = a.split("=", 1)[0]
                if not self.named_by_help(program, opt, sub):
                    self.fail(where, f"{program}: option {opt} is not in its --help")
                skip_value = True
                continue
            if not sub_seen and not skip_value:
                if not self.named_by_help(program, a):
                    self.fail(where, f"{program}: sub-command {a} is not in its --help")
                else:
                    sub = a
                sub_seen = True
            elif sub and " " not in sub and not skip_value and a in self.subcommands_of(program, sub):
                sub = f"{sub} {a}"  # a sub-command of the sub-command (nxupd-publish root new)
            skip_value = False

    def check_cmake(self, where, word, args):
        for n, a in enumerate(args):
            if a == "--preset" and n + 1 < len(args) and args[n + 1] not in self.presets:
                self.fail(where, f"{word}: no preset {args[n + 1]}")
            if word == "ctest" and a == "-L" and n + 1 < len(args) and args[n + 1] not in self.labels:
                self.fail(where, f"ctest: no test has the label {args[n + 1]}")

    def check_script_options(self, where, rel, path, args):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return
        for a in args:
            if a.startswith("--") and len(a) > 2:
                opt = a.split("=", 1)[0]
                if opt not in text:
                    self.fail(where, f"{rel}: option {opt} is not one it knows")

    # ---- man pages against --help
    MAN_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO")
    OPTION_RE = r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)"

    def check_man_pages(self):
        """Options of a man page's SYNOPSIS and OPTIONS sections must be in --help
        (the program's own or a sub-command's); every option the --help texts name
        must appear in the page; the page has the usual sections."""
        for program, text in self.man.items():
            where = f"packaging/debian/man/{program}"
            headings = [h.strip().strip('"').upper()
                        for h in re.findall(r"^\.SH\s+(.*)$", text, flags=re.MULTILINE)]
            for section in self.MAN_SECTIONS:
                if section not in headings:
                    self.fail(where, f"no section {section}")
            if program not in self.help:
                continue
            known = self.help[program]
            if program in SUBCOMMANDS:
                for sub in self.subcommands(program):
                    known += "\n" + self.sub_help(program, sub)
                    for inner in sorted(self.subcommands_of(program, sub)):
                        known += "\n" + self.sub_help(program, f"{sub} {inner}")
            sections = re.split(r"^\.SH\s+", text, flags=re.MULTILINE)
            named = " ".join(s for s in sections if s.upper().startswith(("SYNOPSIS", "OPTIONS", '"SYNOPSIS', '"OPTIONS')))
            for opt in sorted(set(re.findall(self.OPTION_RE, named))):
                # Every program answers -h and --help (this check asks each of them),
                # also those whose usage text does not list them.
                if opt in ("-h", "--help"):
                    continue
                if not re.search(r"(?<![\w-])" + re.escape(opt) + r"(?![\w-])", known, re.IGNORECASE):
                    self.fail(where, f"option {opt} is not in its --help")
            # The other way: what the option lists and usage lines of --help name, the
            # page names too (letter case counts: lexora-client's -h and -H are two options).
            page = re.sub(r"\\f[BIRP]", "", text)
            listed = "\n".join(line for line in known.splitlines()
                               if re.match(r"^\s*(-|usage:)", line, re.IGNORECASE))
            for opt in sorted(set(re.findall(self.OPTION_RE, listed))):
                if not re.search(r"(?<![\w-])" + re.escape(opt) + r"(?![\w-])", page):
                    self.fail(where, f"option {opt} of its --help is not in the page")

    # ---- documents as the Debian packages install them
    def installed_docs(self):
        """{repository path: package} of the documents package-debian.sh installs
        under /usr/share/doc/<package>/ (its stage_docs lines)."""
        script = os.path.join(self.repo, "scripts/package-debian.sh")
        docs = {}
        try:
            with open(script, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return docs
        for m in re.finditer(r"^stage_docs\s+(\S+)\s+(.*)$", text, flags=re.MULTILINE):
            for word in m.group(2).split():
                if "$" not in word:
                    docs[os.path.normpath(word)] = m.group(1)
        return docs

    def check_installed_links(self, rel, text):
        """A link from an installed document to another guide must work where both
        are installed: the same package's folder, or the text names the other's path."""
        docs = self.installed_docs()
        if rel not in docs:
            return
        lines = without_fences(text).split("\n")
        for n, line in enumerate(lines):
            for target in re.findall(r"\]\(([^)\s#]+)(?:#[^)\s]*)?\)", line):
                if re.match(r"^[a-z]+:", target):
                    continue
                other = os.path.normpath(os.path.join(os.path.dirname(rel), target))
                if docs.get(other) == docs[rel]:
                    continue
                near = " ".join(lines[n:n + 3])
                if other in docs and f"/usr/share/doc/{docs[other]}/{os.path.basename(other)}" in near:
                    continue
                where = f"/usr/share/doc/{docs[other]}/{os.path.basename(other)}" if other in docs \
                    else "nowhere"
                self.fail(f"{rel}:{n + 1}", f"link to {target} does not work where {rel} is installed "
                                            f"(/usr/share/doc/{docs[rel]}/); it is installed {where}: name that path")

    def subcommands(self, program):
        """Sub-command names of a program's --help (its SUBCOMMANDS list)."""
        subs, inside = [], False
        for line in self.help[program].splitlines():
            if re.match(r"^\s*SUBCOMMANDS:?\s*$", line, re.IGNORECASE):
                inside = True
                continue
            if inside:
                m = re.match(r"^\s+([a-z][a-z0-9-]*)\b", line)
                if m:
                    subs.append(m.group(1))
                elif line.strip() and not line.startswith(" "):
                    inside = False
        return subs

    # ---- a document
    def check_document(self, path):
        rel = os.path.relpath(path, self.repo)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.check_links(rel, path, text)
        self.check_installed_links(rel, text)
        self.check_inline_commands(rel, text)
        script = []
        for info, first, body in fenced_blocks(text):
            if info not in BLOCK_KINDS:
                continue
            for offset, line in logical_lines(body):
                where = f"{rel}:{first + offset}"
                for tokens in simple_commands(line, info == "bat"):
                    self.check_command(where, tokens, info == "bat")
            if info == "sh":
                script.append(f"# {rel}:{first}")
                script.extend(body)
        return rel, script

    def check_inline_commands(self, rel, text):
        """A code span in the text that starts with one of our programs is a
        command line too: its options must be ones the program knows."""
        for n, line in enumerate(without_fences(text).split("\n"), 1):
            for span in re.findall(r"`([^`]+)`", line):
                words = span.split()
                # A synopsis ("[-H host] COMMAND") is not a command line.
                if not words or not program_of(words[0]) or "[" in span:
                    continue
                windows = words[0].lower().endswith(".exe")
                for tokens in simple_commands(span.replace("…", ""), windows):
                    self.check_command(f"{rel}:{n}", tokens, windows)

    def check_links(self, rel, path, text):
        """Relative links must reach a file of the repository, and #anchors a heading."""
        for target in re.findall(r"\]\(([^)\s]+)\)", without_fences(text)):
            if re.match(r"^[a-z]+:", target):
                continue
            file, _, anchor = target.partition("#")
            doc = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(doc):
                self.fail(rel, f"link to {target}: no such file")
            elif anchor and doc.endswith(".md") and anchor not in heading_anchors(doc):
                self.fail(rel, f"link to {target}: no such heading")

    def run_script(self, rel, script, timeout):
        if not script:
            return
        with tempfile.TemporaryDirectory(prefix="nxr-docs-") as home:
            registry = os.path.join(home, ".registry.ini")
            open(registry, "w").close()
            bins = sorted({os.path.dirname(p) for p in self.paths.values()})
            env = {
                "HOME": home,
                "PATH": os.pathsep.join(bins + ["/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"]),
                "NXR_REGISTRY_FILE": registry,
                "LANG": "C.UTF-8",
                "TMPDIR": home,
            }
            body = "PS4='+ '\nset -x -euo pipefail\n" + "\n".join(script) + "\n"
            proc = subprocess.Popen(["bash", "-c", body], cwd=home, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, start_new_session=True)
            try:
                out, _ = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                out, _ = proc.communicate()
                self.fail(rel, f"its commands did not end within {timeout} s:\n{out[-4000:]}")
                return
            finally:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if proc.returncode != 0:
                self.fail(rel, f"its commands failed with exit code {proc.returncode}:\n{out[-4000:]}")
            else:
                print(f"{rel}: its commands ran ({len(script)} lines)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repo", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--run", action="store_true", help="also run the sh blocks")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    repo = os.path.abspath(a.repo)
    files = a.files or [os.path.join(repo, "README.md")] + sorted(glob.glob(os.path.join(repo, "docs", "*.md")))
    c = Checker(repo, os.path.abspath(a.build))
    c.load()
    c.check_man_pages()
    for f in files:
        rel, script = c.check_document(os.path.abspath(f))
        if a.run:
            c.run_script(rel, script, a.timeout)
    for e in c.errors:
        print("error: " + e, file=sys.stderr)
    print(f"{len(files)} documents checked, {len(c.errors)} errors")
    return 1 if c.errors else 0


if __name__ == "__main__":
    sys.exit(main())
