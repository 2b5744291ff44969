/*
 * Builds ASCII DXF text from pairs of group code and value, and can parse it straight back into a
 * DxfDocument. Calls chain because each adder returns the writer. Header text is stored as a
 * finished section, while tables, blocks and entities collect in separate strings, so str() sets
 * the order of the sections whatever order the calls came in.
 */
#pragma once
// Small ASCII DXF drawings written by hand for the tests.

#include <string>
#include <utility>
#include <vector>

#include "tw2/cad/dxf_document.hpp"

namespace tw2::cad::testing {

using Groups = std::vector<std::pair<int, std::string>>;

class DxfWriter {
 public:
  DxfWriter& header(const Groups& g) { return section("HEADER", g); }
  // A TABLES section holding one table of each named kind.
  DxfWriter& table(const std::string& name, const std::vector<Groups>& entries) {
    tables_ += "0\nTABLE\n2\n" + name + "\n";
    for (const auto& e : entries) tables_ += "0\n" + name + "\n" + text(e);
    tables_ += "0\nENDTAB\n";
    return *this;
  }
  DxfWriter& block(const std::string& name, const Groups& head, const std::vector<std::pair<std::string, Groups>>& ents) {
    blocks_ += "0\nBLOCK\n2\n" + name + "\n" + text(head);
    for (const auto& [t, g] : ents) blocks_ += "0\n" + t + "\n" + text(g);
    blocks_ += "0\nENDBLK\n";
    return *this;
  }
  DxfWriter& entity(const std::string& type, const Groups& g) {
    entities_ += "0\n" + type + "\n" + text(g);
    return *this;
  }
  // An empty TABLES or BLOCKS section is left out, but ENTITIES is written even when empty. After
  // without_entities() it is dropped together with any entities already added.
  std::string str() const {
    std::string out = sections_;
    if (!tables_.empty()) out += "0\nSECTION\n2\nTABLES\n" + tables_ + "0\nENDSEC\n";
    if (!blocks_.empty()) out += "0\nSECTION\n2\nBLOCKS\n" + blocks_ + "0\nENDSEC\n";
    if (with_entities_) out += "0\nSECTION\n2\nENTITIES\n" + entities_ + "0\nENDSEC\n";
    return out + "0\nEOF\n";
  }
  DxfWriter& without_entities() {
    with_entities_ = false;
    return *this;
  }
  // A parse failure becomes an exception carrying the reader's message, so a malformed drawing
  // ends the test before its geometry is checked.
  DxfDocument read() const {
    auto d = DxfDocument::read(str());
    if (!d) throw std::runtime_error(d.error());
    return std::move(*d);
  }

 private:
  static std::string text(const Groups& g) {
    std::string s;
    for (const auto& [c, v] : g) s += std::to_string(c) + "\n" + v + "\n";
    return s;
  }
  DxfWriter& section(const std::string& name, const Groups& g) {
    sections_ += "0\nSECTION\n2\n" + name + "\n" + text(g) + "0\nENDSEC\n";
    return *this;
  }
  std::string sections_, tables_, blocks_, entities_;
  bool with_entities_ = true;
};

}  // namespace tw2::cad::testing
