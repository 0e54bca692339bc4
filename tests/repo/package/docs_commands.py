# SPDX-License-Identifier: Apache-2.0
"""Every command and path the README and docs/*.md name works on a fresh
build made by scripts/run.sh.

Usage: docs_commands.py SOURCE_DIR

Copies the sources (the files git knows of, or the tree without build/)
into a temporary folder and runs scripts/run.sh there, as a newcomer would.
Then, for the README, docs/*.md and the "Try next" lines run.sh printed:

- every repository path named exists (build/release/... in the fresh build;
  build/PRESET/... for another preset names a preset and a source folder);
- every source file named alone (`image.cpp`) is a file of the tree;
- every relative link's target exists;
- every command's program exists, its vekpm command and options are ones
  vekpm's help names, its presets and test legs exist;
- every VEK_ variable named is read somewhere outside the documentation;
- the packages run.sh's "Try next" says cpack makes are those of its
  configuration's generators;
- the code blocks marked <!-- docs-check: run --> and the vekpm and trace
  commands run.sh suggests run in the fresh build and succeed;
- every message the README's Troubleshooting table quotes is one vekpm or
  the trace layer still prints in the case the row names.

The temporary folder is removed at the end.
"""
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

TOP_FOLDERS = ("bench", "build", "cmake", "docs", "examples", "include",
               "loader", "scripts", "src", "tests", "tools", "trace", ".ci")
# Programs the docs name that belong to legs other than the default one.
OTHER_LEGS_PROGRAMS = {"wine", "wine64", "x86_64-w64-mingw32-g++", "gcovr",
                       "clang++", "dpkg-buildpackage", "perf"}
# Folders and files the documented commands create themselves.
CREATED = ("build-examples/", "/opt/vek")
VEKPM = "build/release/tools/vekpm"
# A source file named without its folder.
SOURCE_NAME = re.compile(r"[\w+-]+\.(cpp|h|cmake|sh|py|vpm)")
# The packages cpack's generators make.
CPACK_KINDS = {".tar.gz": "TGZ", ".zip": "ZIP", ".deb": "DEB", ".rpm": "RPM"}
# A placeholder the reader replaces: LIB, NN-LEG, PID, N ...
PLACEHOLDER = re.compile(r"\b[A-Z][A-Z_]*\b|\.\.\.")

failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")


def copy_sources(source, target):
    listed = subprocess.run(
        ["git", "-C", source, "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"], capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        for name in listed.stdout.decode().split("\0"):
            if not name or not os.path.isfile(os.path.join(source, name)):
                continue
            os.makedirs(os.path.dirname(os.path.join(target, name)) or target,
                        exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(target, name))
    else:
        shutil.copytree(source, target, dirs_exist_ok=True, symlinks=True,
                        ignore=lambda d, names: ["build"] if d == source else [])


def blocks_and_spans(text):
    """Returns (fenced sh blocks as (line, text, marked run)), (inline code
    spans as (line, text)), (link targets as (line, target))."""
    blocks, spans, links = [], [], []
    # Comments are notes to the writers, not what a reader is told to run.
    text = re.sub(r"<!--(?! docs-check: run -->).*?-->",
                  lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            language = line[3:].strip()
            marked = i > 0 and "docs-check: run" in lines[i - 1]
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if language in ("sh", "bash", "console"):
                blocks.append((i + 2, "\n".join(lines[i + 1:j]), marked))
            i = j + 1
            continue
        for match in re.finditer(r"`([^`]+)`", line):
            spans.append((i + 1, match.group(1)))
        for match in re.finditer(r"\]\(([^)\s]+)\)", line):
            links.append((i + 1, match.group(1)))
        i += 1
    return blocks, spans, links


def commands_of_block(block):
    """The block's commands: continuation lines joined, comments dropped."""
    commands, pending = [], ""
    for line in block.split("\n"):
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        command = (pending + line).strip()
        pending = ""
        if command and not command.startswith("#"):
            commands.append(command)
    return commands


def words_of(command):
    try:
        words = shlex.split(command, comments=True)
    except ValueError:
        words = command.split()
    while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0]):
        words.pop(0)
    return words


class Checker:
    def __init__(self, root):
        self.root = root
        with open(os.path.join(root, "CMakePresets.json")) as handle:
            presets = json.load(handle)
        self.presets = {p["name"] for kind in presets.values()
                        if isinstance(kind, list) for p in kind
                        if isinstance(p, dict) and "name" in p}
        self.configure_presets = {p["name"] for p in
                                  presets.get("configurePresets", [])}
        self.legs = {re.sub(r"^\d+-", "", os.path.basename(leg)[:-3])
                     for leg in glob.glob(os.path.join(root, "scripts/legs/*.sh"))}
        vekpm = os.path.join(root, VEKPM)
        self.vekpm_help = subprocess.run([vekpm, "--help"], capture_output=True,
                                         text=True).stdout
        for command in ("describe", "run", "show", "script", "timeline",
                        "export"):
            self.vekpm_help += subprocess.run(
                [vekpm, "help", command], capture_output=True, text=True).stdout
        self.vekpm_commands = set(re.findall(r"vekpm ([a-z]+)", self.vekpm_help))
        self.code = self.read_code()

    def read_code(self):
        texts = []
        for folder in ("scripts", "src", "trace", "tools", "tests", "bench",
                       "cmake", "loader", "examples", ".ci"):
            for path in glob.glob(os.path.join(self.root, folder, "**", "*"),
                                  recursive=True):
                if os.path.isfile(path) and not path.endswith(".md"):
                    with open(path, errors="replace") as handle:
                        texts.append(handle.read())
        for name in ("CMakeLists.txt", "CMakePresets.json"):
            with open(os.path.join(self.root, name)) as handle:
                texts.append(handle.read())
        return "\n".join(texts)

    def exists(self, path):
        path = path.rstrip("/").rstrip(".,;:")
        if "*" in path or "?" in path:
            return bool(glob.glob(os.path.join(self.root, path)))
        return os.path.exists(os.path.join(self.root, path))

    def check_path(self, where, path):
        """A path from the repository's root, as the docs name it."""
        if not path.split("/")[0] in TOP_FOLDERS or path.startswith(CREATED):
            return
        if re.search(r"[{}$<>]", path):
            return
        parts = path.rstrip("/").split("/")
        if parts[0] == "build" and len(parts) > 1 and parts[1] != "release":
            if PLACEHOLDER.fullmatch(parts[1]):
                return
            if parts[1] not in self.configure_presets and parts[1] != "legs":
                fail(where, f"{path}: no preset named {parts[1]}")
            elif len(parts) > 3 and not self.exists("/".join(parts[2:-1])):
                fail(where, f"{path}: no source folder {'/'.join(parts[2:-1])}")
            return
        checked = path
        if PLACEHOLDER.search(path.split("/")[-1]) and not self.exists(path):
            # A pattern such as scripts/legs/NN-LEG.sh: its folder must exist.
            checked = "/".join(parts[:-1])
        if not self.exists(checked):
            fail(where, f"{path} does not exist after scripts/run.sh")

    def check_file_name(self, where, name):
        """A file named without its folder: one of that name is in the tree."""
        if not hasattr(self, "names"):
            self.names = {n for _, _, files in os.walk(self.root) for n in files}
        if name not in self.names:
            fail(where, f"{name}: no file of that name in the tree")

    def check_cpack_kinds(self, where, command, description):
        """The packages a cpack command is said to make are its generators'."""
        words = words_of(command)
        config = words[words.index("--config") + 1] if "--config" in words \
            else "CPackConfig.cmake"
        try:
            with open(os.path.join(self.root, config)) as handle:
                text = handle.read()
        except OSError:
            return  # check_command reports the missing path
        match = re.search(r'set\(CPACK_GENERATOR "([^"]*)"\)', text)
        generators = set(match.group(1).split(";")) if match else set()
        for kind in sorted(set(re.findall(r"\.(?:tar\.gz|zip|deb|rpm)\b",
                                          description))):
            if CPACK_KINDS[kind] not in generators:
                fail(where, f"{command}: said to make a {kind}, but its "
                     f"generators are {sorted(generators)}")

    def check_command(self, where, command):
        words = words_of(command)
        if not words or words[0] in ("export", "cd"):
            return
        program = words[0]
        if program == "vekpm":
            program = VEKPM
        if "/" in program:
            if not program.startswith(CREATED):
                self.check_path(where, program)
        elif shutil.which(program) is None and \
                program not in OTHER_LEGS_PROGRAMS:
            fail(where, f"{command}: no program {program}")
        for word in words[1:]:
            if "/" in word and not word.startswith("-"):
                self.check_path(where, word)
        if program == VEKPM:
            self.check_vekpm(where, command, words[1:])
        elif program == "scripts/test.sh" and len(words) > 1:
            leg = words[1]
            if not PLACEHOLDER.fullmatch(leg) and leg not in self.legs:
                fail(where, f"{command}: no test leg named {leg}")
        elif program in ("cmake", "ctest", "cpack"):
            for i, word in enumerate(words[:-1]):
                if word in ("--preset", "--workflow") and \
                        words[i + 1] != "--preset":
                    name = words[i + 1]
                    if not PLACEHOLDER.fullmatch(name) and \
                            name not in self.presets:
                        fail(where, f"{command}: no preset named {name}")
            for word in words:
                match = re.match(r"--preset=(.+)", word)
                if match and match.group(1) not in self.presets:
                    fail(where, f"{command}: no preset named {match.group(1)}")

    def check_vekpm(self, where, command, words):
        plain = [w for w in words if not w.startswith("-")]
        if plain and not words[0].startswith("-"):
            if plain[0] not in self.vekpm_commands and \
                    not PLACEHOLDER.fullmatch(plain[0]):
                fail(where, f"{command}: vekpm has no command {plain[0]}")
        for word in words:
            option = re.match(r"(--[a-z][a-z-]*)", word)
            if option and option.group(1) not in self.vekpm_help:
                fail(where, f"{command}: vekpm's help names no {option.group(1)}")

    def check_variables(self, where, text):
        for name in sorted(set(re.findall(r"\bVEK_[A-Z0-9_]+", text))):
            if not re.search(r"\b" + name + r"\b", self.code):
                fail(where, f"{name} is read nowhere in the code")

    def run(self, where, command):
        result = subprocess.run(["bash", "-c", "set -euo pipefail\n" + command],
                                cwd=self.root, capture_output=True, text=True,
                                timeout=300)
        if result.returncode != 0:
            fail(where, f"exit {result.returncode} from:\n{command}\n"
                        f"{result.stdout[-2000:]}{result.stderr[-2000:]}")


def vekpm_messages(root):
    """What vekpm and the trace layer print in the cases the README's
    Troubleshooting table names, run on the fresh build."""
    work = tempfile.mkdtemp(prefix="vek-docs-messages-")
    try:
        text_file = os.path.join(work, "notes.so")
        with open(text_file, "w") as handle:
            handle.write("not a library\n")
        vekpm = os.path.join(root, VEKPM)
        module = os.path.join(root, "build/release/src/libvekpowermanager.so")
        layer = os.path.join(root,
                             "build/release/src/libvekpowermanager-trace.so")
        cases = [
            ([vekpm, "describe", os.path.join(work, "missing.so")], {}),
            ([vekpm, "describe", text_file], {}),
            ([vekpm, "describe", sys.executable], {}),
            ([vekpm, "describe", module, "--vendor-code", "5"], {}),
            ([vekpm, "run", module, "--vendor-code", "5"], {}),
            ([vekpm, "run", module,
              os.path.join(root, "examples/callback-calls-back.vpm")], {}),
            ([vekpm, "run", layer],
             {"VEK_TRACE_MODULE": os.path.join(work, "missing.so"),
              "VEK_TRACE_FILE": os.path.join(work, "record.vektrace")}),
        ]
        printed = ""
        for command, settings in cases:
            result = subprocess.run(command, capture_output=True, text=True,
                                    cwd=work, env={**os.environ, **settings})
            printed += result.stdout + result.stderr
        return printed
    finally:
        shutil.rmtree(work, ignore_errors=True)


def troubleshooting_quotes(text):
    """The messages the Troubleshooting table quotes in its first column."""
    start = text.find("\n## Troubleshooting\n")
    if start < 0:
        return []
    section = text[start + 1:]
    end = section.find("\n## ", 1)
    section = section[:end] if end > 0 else section
    quotes = []
    for row in section.split("\n"):
        if not row.startswith("|") or row.startswith("|---"):
            continue
        first = re.split(r"(?<!\\)\|", row.strip("|"))[0]
        quotes += [q for q in re.findall(r"`([^`]+)`", first) if " " in q]
    return quotes


def try_next(output):
    """The commands of run.sh's "Try next" lines, continuations joined, each
    with the lines below it that say what it does."""
    lines = output.split("\n")
    start = next((i for i, l in enumerate(lines) if l.startswith("Try next")),
                 None)
    if start is None:
        return []
    commands, pending = [], ""
    for line in lines[start + 1:]:
        if line.startswith("      "):
            if commands:  # what the command above does
                commands[-1][1] += " " + line.strip()
            continue
        if pending:
            pending += line.strip()
        elif line.startswith("  "):
            pending = line.strip()
        else:
            continue
        if pending.endswith("\\"):
            pending = pending[:-1] + " "
            continue
        commands.append([pending, ""])
        pending = ""
    return commands


def main(source):
    work = tempfile.mkdtemp(prefix="vek-docs-")
    try:
        root = os.path.join(work, "src")
        copy_sources(source, root)
        built = subprocess.run(["bash", "scripts/run.sh"], cwd=root,
                               capture_output=True, text=True)
        if built.returncode != 0:
            print(built.stdout[-4000:], built.stderr[-4000:])
            print(f"scripts/run.sh failed with exit {built.returncode}")
            return 1
        checker = Checker(root)
        pages = ["README.md"] + sorted(
            os.path.relpath(p, root)
            for p in glob.glob(os.path.join(root, "docs", "*.md")))
        runs = []
        for page in pages:
            with open(os.path.join(root, page)) as handle:
                text = handle.read()
            checker.check_variables(page, text)
            blocks, spans, links = blocks_and_spans(text)
            for line, block, marked in blocks:
                for command in commands_of_block(block):
                    checker.check_command(f"{page}:{line}", command)
                if marked:
                    runs.append((f"{page}:{line}", block))
            for line, span in spans:
                words = span.split()
                if re.match(r"(vekpm( |$)|scripts/|build/release/tools/vekpm|"
                            r"cmake |ctest |cpack )", span):
                    checker.check_command(f"{page}:{line}", span)
                elif len(words) == 1 and "/" in span:
                    checker.check_path(f"{page}:{line}", span)
                elif len(words) == 1 and SOURCE_NAME.fullmatch(span):
                    checker.check_file_name(f"{page}:{line}", span)
            for line, target in links:
                if re.match(r"[a-z]+:", target) or target.startswith("#"):
                    continue
                path = os.path.normpath(os.path.join(os.path.dirname(page),
                                                     target.split("#")[0]))
                if not checker.exists(path):
                    fail(f"{page}:{line}", f"the link {target} leads nowhere")
        for command, description in try_next(built.stdout):
            checker.check_command("scripts/run.sh's Try next", command)
            if command.startswith("cpack "):
                checker.check_cpack_kinds("scripts/run.sh's Try next",
                                          command, description)
            if "vekpm" in command.split()[0] or command.startswith("VEK_"):
                runs.append(("scripts/run.sh's Try next", command))
        for where, block in runs:
            checker.run(where, block)
        with open(os.path.join(root, "README.md")) as handle:
            quotes = troubleshooting_quotes(handle.read())
        if not quotes:
            fail("README.md", "the Troubleshooting table quotes no message")
        printed = vekpm_messages(root)
        for quote in quotes:
            pattern = re.escape(quote.rstrip(". ")).replace("LIB", r"\S+")
            if not re.search(pattern, printed):
                fail("README.md: Troubleshooting",
                     f"vekpm no longer prints `{quote}`")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in failures:
        print(line)
    if failures:
        print(f"{len(failures)} commands or paths in the docs do not hold")
        return 1
    print(f"checked {len(pages)} pages and {len(runs)} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
