// The page's "same result elsewhere" as the server names things: the lines
// themselves (describe/same_result.h) name this running program and its
// frei0r plugin as a shell in the server's folder reaches them.
#pragma once

#include <string>

#include "describe/same_result.h"

namespace kestrune::preview {

using describe::FfmpegCommand;
using describe::FfmpegFilter;
using describe::GstCommand;
using describe::MeltCommand;
using describe::PreviewCommand;
using describe::SameResultFiles;
using describe::Sliders;

// How a shell in this process's folder names this running program:
// "kestrune-preview" when that is the one the PATH finds, else its path as a
// shell word, relative when the program is inside that folder.
std::string ThisProgramWord();
// The folder holding the frei0r plugin that belongs to this running program:
// <its folder>/frei0r in the build, else <its folder>/../lib/frei0r-1 where it
// is installed, relative to this process's folder when inside it; empty
// when that is a folder frei0r hosts search without FREI0R_PATH
// (/usr/lib/frei0r-1, /usr/local/lib/frei0r-1).
std::string ThisPluginFolder();

} // namespace kestrune::preview
