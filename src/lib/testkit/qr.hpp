// Reading back a QR code drawn in half blocks (light modules drawn, dark ones
// left blank), as a terminal shows it: rebuilt into an image that zbarimg
// decodes.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testkit {

// The modules of the drawn lines, '1' dark, one string a row; every row as
// wide as the widest line.
inline std::vector<std::string> QRModules(const std::vector<std::string>& lines) {
  std::vector<std::string> modules;
  for (const auto& l : lines) {
    std::string up, down;
    for (size_t i = 0; i < l.size();) {
      if (l[i] != '\xe2' || i + 3 > l.size()) {
        up += '1', down += '1', i++;
        continue;
      }
      std::string_view ch(l.data() + i, 3);
      up += ch == "\u2580" || ch == "\u2588" ? '0' : '1';
      down += ch == "\u2584" || ch == "\u2588" ? '0' : '1';
      i += 3;
    }
    modules.push_back(up);
    modules.push_back(down);
  }
  return modules;
}

// What zbarimg reads in the modules (its raw output, with the final line
// break), or empty; the image is written into dir.
inline std::string ReadQR(const std::vector<std::string>& modules, const std::string& dir) {
  if (modules.empty()) return "";
  constexpr size_t Scale = 4;
  const size_t w = modules.front().size(), h = modules.size();
  const std::string path = dir + "/code.pgm";
  {
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << w * Scale << " " << h * Scale << "\n255\n";
    for (const auto& row : modules)
      for (size_t y = 0; y < Scale; y++)
        for (size_t x = 0; x < w * Scale; x++) f.put(x / Scale < row.size() && row[x / Scale] == '1' ? char(0) : char(255));
  }
  std::string out;
  if (FILE* p = ::popen(("timeout 20 zbarimg --quiet --raw " + path).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while (out.size() < (1u << 16) && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace qm::testkit
