# SPDX-License-Identifier: Apache-2.0
# Writes vekpm's manual page and its bash completion from the built tool's
# own help texts, so that both say what `vekpm --help`, `vekpm help COMMAND`
# and `vekpm COMMAND --help` say:
#   the commands are the words after "vekpm " in the usage lines of --help;
#   the page holds --help whole, then each command's own help;
#   the completion offers the commands, then each command's options (the
#   --words of its help), and file names.
#
#   cmake -DVEKPM=<built vekpm> [-DEMULATOR=a|b] -DVERSION=<version>
#         -DMAN=<vekpm.1> -DCOMPLETION=<vekpm> -P vekpm-docs.cmake
# The page's date is SOURCE_DATE_EPOCH's when that is set (string(TIMESTAMP)
# reads it), so two builds of one release write the same page.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(vekpm_output out)
  execute_process(COMMAND ${emulator} ${VEKPM} ${ARGN}
                  OUTPUT_VARIABLE text ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  set(${out} "${text}" PARENT_SCOPE)
  set(${out}_STATUS "${status}" PARENT_SCOPE)
endfunction()

vekpm_output(overview --help)
if(NOT overview_STATUS EQUAL 0 OR overview STREQUAL "")
  message(FATAL_ERROR "${VEKPM} --help failed (${overview_STATUS})")
endif()

# The commands, in the order of the usage lines (the lines up to the first
# blank one).
string(FIND "${overview}" "\n\n" usage_end)
string(SUBSTRING "${overview}" 0 ${usage_end} usage)
string(REGEX MATCHALL "vekpm [a-z][a-z0-9-]*" words "${usage}")
set(commands "")
foreach(word IN LISTS words)
  string(REPLACE "vekpm " "" command "${word}")
  if(NOT command IN_LIST commands)
    list(APPEND commands ${command})
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no command in the usage of ${VEKPM} --help:\n${usage}")
endif()

# Each command's help: `vekpm help COMMAND`, or else `vekpm COMMAND --help`;
# a command with neither is described by --help alone.
foreach(command IN LISTS commands)
  set(help_${command} "")
  if(command STREQUAL "help")
    continue()
  endif()
  vekpm_output(text help ${command})
  if(NOT text_STATUS EQUAL 0)
    vekpm_output(text ${command} --help)
  endif()
  if(text_STATUS EQUAL 0)
    set(help_${command} "${text}")
  endif()
endforeach()

# Text for roff: backslashes doubled, a leading dot or quote kept as text,
# and a hyphen that is an option's written as a minus.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP date "%Y-%m-%d" UTC)
roff(overview_roff "${overview}")
set(page ".\\\" Made from the texts of vekpm --help and vekpm help COMMAND.
.TH VEKPM 1 \"${date}\" \"vekpm ${VERSION}\" \"User Commands\"
.SH NAME
vekpm \\- check, drive and trace a power manager module
.SH SYNOPSIS
")
roff(usage_roff "${usage}")
string(APPEND page ".nf\n${usage_roff}\n.fi\n")
string(APPEND page ".SH DESCRIPTION\nThe text of\n.BR \"vekpm \\-\\-help\" :\n.PP\n.nf\n${overview_roff}\n.fi\n.SH COMMANDS\n")
foreach(command IN LISTS commands)
  if(NOT help_${command} STREQUAL "")
    roff(text "${help_${command}}")
    string(APPEND page ".SS ${command}\nThe text of\n.BR \"vekpm help ${command}\" :\n.PP\n.nf\n${text}\n.fi\n")
  else()
    string(APPEND page ".SS ${command}\nAs\n.B vekpm \\-\\-help\nabove says.\n")
  endif()
endforeach()
string(APPEND page ".SH FILES\n.TP\n.I /usr/share/vekpowermanager/examples/*.vpm\nexample scenarios for\n.BR \"vekpm run\" .\n.SH \"SEE ALSO\"\n.BR vekpowermanager\\-trace (7)\n")
file(WRITE ${MAN} "${page}")

# The completion: the commands, the options per command, the files.
set(options_all "")
set(cases "")
foreach(command IN LISTS commands)
  string(REGEX MATCHALL "--[a-z][a-z0-9-]*" found "${help_${command}}")
  list(REMOVE_DUPLICATES found)
  list(JOIN found " " found)
  if(NOT found STREQUAL "")
    string(APPEND cases "    ${command}) options='${found}' ;;\n")
  endif()
endforeach()
string(REGEX MATCHALL "--[a-z][a-z0-9-]*" options_all "${overview}")
list(REMOVE_DUPLICATES options_all)
list(JOIN options_all " " options_all)
list(JOIN commands " " command_words)
file(WRITE ${COMPLETION} "# bash completion for vekpm -*- shell-script -*-
# Made from the texts of vekpm --help and vekpm help COMMAND.
_vekpm() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\"
  local prev=\"\${COMP_WORDS[COMP_CWORD-1]}\"
  if [ \"\$COMP_CWORD\" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W '${command_words} --help --version' -- \"\$cur\")
    return
  fi
  local command=\"\${COMP_WORDS[1]}\" options='${options_all}'
  if [ \"\$command\" = help ] && [ \"\$COMP_CWORD\" -eq 2 ]; then
    mapfile -t COMPREPLY < <(compgen -W '${command_words}' -- \"\$cur\")
    return
  fi
  case \"\$command\" in
${cases}  esac
  case \"\$prev\" in
    --format) mapfile -t COMPREPLY < <(compgen -W 'text json' -- \"\$cur\"); return ;;
  esac
  if [[ \"\$cur\" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W \"\$options\" -- \"\$cur\")
  else
    mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
  fi
}
complete -o filenames -F _vekpm vekpm
")
