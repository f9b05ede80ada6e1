// Offline symbolisation of printed frames: module path and mapping offset
// to function, source file and line, inlined calls included, from the
// module's symbol tables and DWARF (elfutils libdwfl).
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "leak_report.h"

namespace leak_report {

// False when the tool was built without the DWARF library.
bool symbolizer_available();

class Symbolizer {
 public:
  // dirs: where to look for unstripped copies of the modules first, by file
  // name (DIR/NAME, DIR/PATH) and by build id (DIR/.build-id/xx/rest.debug).
  explicit Symbolizer(std::vector<std::string> dirs);
  ~Symbolizer();
  Symbolizer(const Symbolizer &) = delete;
  Symbolizer &operator=(const Symbolizer &) = delete;

  // The source frames (innermost first) of offset pc inside the executable
  // mapping of module; empty when it cannot be told. Cached per module and
  // offset.
  const std::vector<SourceFrame> &lookup(const std::string &module, uint32_t pc);

  // The build id the log names for a module (as printed): a copy must
  // have it, and one found by it under DIR/.build-id is tried first.
  void expect_build_id(const std::string &module, const std::string &build_id);

  // Modules that could not be opened or matched, one line each.
  const std::vector<std::string> &problems() const { return problems_; }

  // Every module looked up so far, in the order of the first look-up.
  const std::vector<ModuleSymbols> &modules() const { return infos_; }

 private:
  struct Module;
  Module *module(const std::string &path);
  std::vector<std::string> dirs_;
  std::map<std::string, std::unique_ptr<Module>> modules_;
  std::map<std::string, std::string> expected_;
  std::vector<std::string> problems_;
  std::vector<ModuleSymbols> infos_;
};

// Resolves every frame that the given reports use; the result is indexed
// by frame id.
Resolved symbolize(const Log &log, const std::vector<size_t> &reports, Symbolizer *symbolizer);

}  // namespace leak_report
