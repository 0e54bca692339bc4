// SPDX-License-Identifier: Apache-2.0
// Everything vekpm says about its command line, written from the one table
// (command_line.cpp): the usage, the overview, each command's help, the
// manual page, which holds the overview and each command's help word for
// word, and the bash completion, which offers each command's options and
// the words an option takes.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "vekpm/cli/command_line.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace {

constexpr std::size_t kWidth = 78;

// `text` in lines of at most kWidth, each after `indent` spaces but the
// first, which follows what the caller wrote (`used` columns of it).
std::string Wrap(const std::string& text, std::size_t indent,
                 std::size_t used) {
  std::istringstream words(text);
  std::string wrapped;
  std::size_t column = used;
  bool first = true;
  for (std::string word; words >> word; first = false) {
    if (!first && column + 1 + word.size() > kWidth) {
      wrapped += '\n' + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      wrapped += ' ';
      ++column;
    }
    wrapped += word;
    column += word.size();
  }
  return wrapped;
}

// `left`, then `text` wrapped from `column` on: beside it, or on the next
// line where `left` reaches that far.
std::string Columns(std::string left, std::size_t column,
                    const std::string& text) {
  left += left.size() + 2 > column || left.find('\n') != std::string::npos
              ? '\n' + std::string(column, ' ')
              : std::string(column - left.size(), ' ');
  return left + Wrap(text, column, column) + '\n';
}

std::vector<const CLI::App*> Commands(const CLI::App& root) {
  return root.get_subcommands([](const CLI::App*) { return true; });
}

// The options of `command` other than --help, in the table's order.
std::vector<const CLI::Option*> Options(const CLI::App& command) {
  return command.get_options([&command](const CLI::Option* option) {
    return !option->get_positional() && option != command.get_help_ptr();
  });
}

bool TakesValue(const CLI::Option& option) {
  return !option.get_type_name().empty();
}

}  // namespace

std::string CommandLine::Usage(const std::string& name) const {
  std::string usage;
  for (const CLI::App* command : Commands(*app)) {
    if (!name.empty() && command->get_name() != name) {
      continue;
    }
    // "vekpm describe LIB [--vendor-code N] ...", no line ending inside an
    // item.
    constexpr char kJoin = '\x01';
    std::string items = "vekpm " + command->get_name();
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_positional()) {
        const std::string shown = option->get_type_name();
        items += option->get_required() ? " " + shown : " [" + shown + "]";
      }
    }
    for (const CLI::Option* option : Options(*command)) {
      items += " [" + option->get_name() +
               (TakesValue(*option) ? kJoin + option->get_type_name() : "") +
               "]";
    }
    std::string line = Wrap(items, 11, 7);
    std::replace(line.begin(), line.end(), kJoin, ' ');
    usage += (usage.empty() ? "usage: " : "       ") + line + '\n';
  }
  if (name.empty()) {
    usage += "       vekpm COMMAND --help | --help | --version [LIB]\n";
  }
  return usage;
}

void CommandLine::PrintOverview(std::ostream& out) const {
  out << Usage("") << '\n' << Wrap(app->get_description(), 0, 0) << "\n\n";
  for (const CLI::App* command : Commands(*app)) {
    // The first sentence of the command's help.
    const std::string& about = command->get_description();
    const std::size_t end = about.find(". ");
    out << Columns("  " + command->get_name(), 12,
                   about.substr(0, end == std::string::npos ? end : end + 1));
  }
  out << "\nScenario language (one command a line, # starts a comment):\n";
  for (const auto& form : ScenarioCommands()) {
    out << Columns("  " + Wrap(form.first, 3 + form.first.find(' '), 2), 44,
                   form.second);
  }
  out << '\n' << Wrap(app->get_footer(), 0, 0) << '\n';
}

void CommandLine::PrintCommandHelp(const std::string& name,
                                   std::ostream& out) const {
  const CLI::App& command = *app->get_subcommand(name);
  out << Usage(name) << '\n' << Wrap(command.get_description(), 0, 0) << "\n\n";
  std::vector<const CLI::Option*> options = Options(command);
  options.push_back(command.get_help_ptr());
  for (const CLI::Option* option : options) {
    out << Columns(
        "  " + option->get_name() +
            (TakesValue(*option) ? " " + option->get_type_name() : ""),
        24, option->get_description());
  }
}

namespace {

// Text for roff: backslashes written as \e, a hyphen as a minus, a line
// starting with a dot or a quote kept as text.
std::string Roff(const std::string& text) {
  std::string roff;
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) {
      roff += "\\&";
    }
    roff += c == '\\'  ? std::string("\\e")
            : c == '-' ? std::string("\\-")
                       : std::string(1, c);
    lineStart = c == '\n';
  }
  while (!roff.empty() && roff.back() == '\n') {
    roff.pop_back();
  }
  return roff;
}

}  // namespace

void CommandLine::WriteManPage(const std::string& date,
                               std::ostream& out) const {
  std::ostringstream overview;
  PrintOverview(overview);
  out << ".\\\" Made from vekpm's table of commands and options.\n"
      << ".TH VEKPM 1 \"" << date << "\" \"vekpm " << buildVersion
      << "\" \"User Commands\"\n"
      << ".SH NAME\nvekpm \\- check, drive and trace a power manager module\n"
      << ".SH SYNOPSIS\n.nf\n"
      << Roff(Usage("")) << "\n.fi\n"
      << ".SH DESCRIPTION\nThe text of\n.BR \"vekpm \\-\\-help\" :\n.PP\n"
      << ".nf\n"
      << Roff(overview.str()) << "\n.fi\n.SH COMMANDS\n";
  for (const CLI::App* command : Commands(*app)) {
    std::ostringstream help;
    PrintCommandHelp(command->get_name(), help);
    out << ".SS " << command->get_name() << "\nThe text of\n.BR \"vekpm help "
        << command->get_name() << "\" :\n.PP\n.nf\n"
        << Roff(help.str()) << "\n.fi\n";
  }
  out << ".SH FILES\n.TP\n"
      << ".I /usr/share/vekpowermanager/examples/*.vpm\n"
      << "example scenarios for\n.BR \"vekpm run\" .\n"
      << ".SH \"SEE ALSO\"\n.BR vekpowermanager\\-trace (7)\n";
}

void CommandLine::WriteCompletion(std::ostream& out) const {
  std::string names;
  std::string options;
  std::string values;
  for (const CLI::App* command : Commands(*app)) {
    const std::string& name = command->get_name();
    names += (names.empty() ? "" : " ") + name;
    options += "    " + name + ") options='";
    for (const CLI::Option* option : Options(*command)) {
      options += option->get_name() + " ";
      const std::vector<std::string> words = Choices(option->get_type_name());
      if (!words.empty()) {
        values += "    '" + name + " " + option->get_name() + "') words='";
        for (const std::string& word : words) {
          values += word + (&word == &words.back() ? "' ;;\n" : " ");
        }
      }
    }
    options += "--help' ;;\n";
  }
  out << "# bash completion for vekpm -*- shell-script -*-\n"
      << "# Made from vekpm's table of commands and options.\n"
      << "_vekpm() {\n"
      << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      << "  local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      << "  local command=\"${COMP_WORDS[1]}\" options='' words=''\n"
      << "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      << "    words='" << names << " --help --version'\n"
      << "  elif [ \"$command\" = help ] && [ \"$COMP_CWORD\" -eq 2 ]; then\n"
      << "    words='" << names << "'\n"
      << "  fi\n"
      << "  case \"$command\" in\n"
      << options << "  esac\n"
      << "  case \"$command $prev\" in\n"
      << values << "  esac\n"
      << "  if [ -n \"$words\" ]; then\n"
      << "    mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n"
      << "  elif [[ \"$cur\" == -* ]]; then\n"
      << "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
      << "  else\n"
      << "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      << "  fi\n"
      << "}\n"
      << "complete -o filenames -F _vekpm vekpm\n";
}

}  // namespace vekpm
