// What one pass of the polling monitor costs: the tree read again and held
// against the index, on a tree of 10,000 entries that did not change. Beside
// it, std::filesystem's recursive walk of the same tree, as the yardstick.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "watch/tree_index.hpp"

namespace fs = std::filesystem;
using tovrel::platform::DirEntry;
using tovrel::watch::TreeIndex;
using tovrel::watch::TreeNode;

namespace {

// 50 folders of 9 folders each (500 folders), 19 files in every one of them:
// 10,000 entries.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path at = fs::temp_directory_path() / "tovrel-poll-bench";
    fs::remove_all(at);
    for (int top = 0; top < 50; ++top) {
      const fs::path folder = at / ("dir" + std::to_string(top));
      for (int sub = 0; sub < 10; ++sub) {
        const fs::path here = sub == 0 ? folder : folder / ("sub" + std::to_string(sub));
        fs::create_directories(here);
        for (int file = 0; file < 19; ++file) {
          std::ofstream(here / ("file" + std::to_string(file) + ".txt")) << "x";
        }
      }
    }
    return at;
  }();
  return root;
}

class Quiet final : public tovrel::watch::TreeObserver {
 public:
  bool watch(TreeNode&, const std::string&) override { return true; }
  void unwatch(TreeNode&) override {}
  void listed_new(const std::string&, bool, std::uint64_t) override { ++listed_; }
  std::unique_ptr<TreeNode> moved_here(const std::string&, const DirEntry&) override {
    return nullptr;
  }
  void unreadable(TreeNode&, const std::string&, int) override {}
  long listed_ = 0;
};

void PollPass(benchmark::State& state) {
  Quiet observer;
  TreeIndex index(tree().string(), observer);
  index.scan(index.root(), TreeIndex::Scan::quiet);
  for (auto _ : state) {
    index.scan(index.root(), TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
  }
  if (observer.listed_ != 0) state.SkipWithError("a pass over an unchanged tree reported entries");
  state.counters["entries"] = 10000;
}
BENCHMARK(PollPass)->Unit(benchmark::kMillisecond);

void RecursiveDirectoryIterator(benchmark::State& state) {
  for (auto _ : state) {
    long entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree())) {
      benchmark::DoNotOptimize(entry.is_directory());
      ++entries;
    }
    if (entries != 10000) state.SkipWithError("the tree is not 10,000 entries");
  }
}
BENCHMARK(RecursiveDirectoryIterator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
