// SPDX-License-Identifier: Apache-2.0
// What describe and run share, and run's child process. Internal to
// commands.cpp and play/child.cpp.
#ifndef VEK_TOOLS_VEKPM_CLI_COMMANDS_INTERNAL_H_
#define VEK_TOOLS_VEKPM_CLI_COMMANDS_INTERNAL_H_

#include <memory>
#include <ostream>
#include <string>

#include "vekpm/cli/commands.h"
#include "vekpm/event.h"
#include "vekpm/image/image.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

// The events of one command, rendered as the options say.
class Output {
 public:
  Output(const CommandOptions& options, std::ostream& out);

  EventStream& Events() { return events; }

  // The start event; `table` gives the library's format and table symbol.
  void Start(const char* command, const std::string& library,
             const std::string& script, const ImageTable* table);

  // One line on standard error, and the same as an error event, then the
  // summary; returns `exitStatus`.
  int Error(std::ostream& err, const std::string& message, int exitStatus);

  int Summary(const std::string& outcome, int exitStatus);

 private:
  std::unique_ptr<EventSink> renderer;
  EventStream events;
  std::string version;
};

// The table read from the library file, `strict`ly or not (image.h), or a
// one-line reason (exit 3).
bool ReadTable(const std::string& path, ImageTable& table, std::string& error,
               bool strict = false);

// What the child plays: the library, its table as the file holds it, and
// the script.
struct Play {
  std::string path;
  ImageTable table;
  Script script;
  // The script's name and text, which a started (not forked) child reads.
  std::string scriptName;
  std::string scriptText;
};

// Plays `play` in a child process, its events going to `output`; a crash or
// hang of the child is one line on `err`. Returns the exit status.
int PlayInChild(const Play& play, const CommandOptions& options, Output& output,
                std::ostream& err);

// Plays `play` here: loads the library, checks that the loaded table is the
// file's, and plays the script, writing events to `channel` as the parent
// reads them. Returns the exit status.
int PlayHere(const Play& play, std::ostream& channel, std::ostream& err);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_CLI_COMMANDS_INTERNAL_H_
