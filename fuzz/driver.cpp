// A stand-in for libFuzzer's main when the compiler has no libFuzzer (g++):
// replays the files and directories given on the command line, then feeds
// -runs=N pseudo-random inputs (bytes and mutations of the replayed seeds)
// through LLVMFuzzerTestOneInput. Built with the sanitizers it finds the same
// crashes, without coverage guidance; use clang or AFL++ for real fuzzing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void Feed(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::atol(argv[i] + 6);
      continue;
    }
    if (argv[i][0] == '-') continue;  // other libFuzzer flags are ignored
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) seeds.push_back(ReadFile(e.path()));
    } else if (std::filesystem::exists(p)) {
      seeds.push_back(ReadFile(p));
    }
  }
  for (const auto& s : seeds) Feed(s);

  std::mt19937_64 rng(0x7a61);  // fixed: failures reproduce
  auto byte = [&] { return char(rng() & 0xFF); };
  for (long r = 0; r < runs; ++r) {
    std::string input;
    if (!seeds.empty() && rng() % 4 != 0) {
      input = seeds[rng() % seeds.size()];
      int edits = 1 + int(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 4) {
          case 0:  // flip a byte
            if (!input.empty()) input[at % input.size()] = byte();
            break;
          case 1:  // insert
            input.insert(input.begin() + long(at), byte());
            break;
          case 2:  // erase
            if (!input.empty()) input.erase(at % input.size(), 1 + rng() % 4);
            break;
          default:  // truncate
            input.resize(at);
        }
      }
    } else {
      input.resize(rng() % 512);
      for (char& c : input) c = byte();
    }
    Feed(input);
  }
  std::printf("fuzz driver: %zu seeds replayed, %ld generated inputs, no crash\n", seeds.size(),
              runs);
  return 0;
}
