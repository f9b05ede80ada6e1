// Built when the DWARF library is missing: frames stay as printed.
#include "symbolize.h"

namespace leak_report {

bool symbolizer_available() { return false; }

struct Symbolizer::Module {};

Symbolizer::Symbolizer(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
Symbolizer::~Symbolizer() = default;
Symbolizer::Module *Symbolizer::module(const std::string &) { return nullptr; }
void Symbolizer::expect_build_id(const std::string &module, const std::string &build_id) {
  expected_[module] = build_id;
}

const std::vector<SourceFrame> &Symbolizer::lookup(const std::string &, uint32_t) {
  static const std::vector<SourceFrame> kNone;
  return kNone;
}

Resolved symbolize(const Log &log, const std::vector<size_t> &, Symbolizer *) { return Resolved(log.frames.size()); }

}  // namespace leak_report
