// The file-system node over real files: names, sizes, sorted and cached children.
#include <gtest/gtest.h>

#include <fstream>

#include "switcher/file_system_node.h"
#include "switcher_fixture.h"

namespace fs = std::filesystem;

// Each test gets an empty "files" folder under the fixture's temporary directory.
class SwitcherFileNodeTest : public SwitcherFixture {
 protected:
  void SetUp() override {
    SwitcherFixture::SetUp();
    // This runs after the base SetUp, because dir_ is only set there.
    files_ = dir_ / "files";
    fs::create_directories(files_);
  }
  fs::path files_;
  // Creates or truncates the file and fills it with `bytes` copies of 'x'. The stream is a
  // temporary, so the file is closed and complete before the next statement runs.
  void touch(const fs::path& p, size_t bytes = 0) { std::ofstream(p) << std::string(bytes, 'x'); }
  // Dereferences displayName() without checking it, so it is only fit for nodes whose name exists.
  static std::vector<std::string> names(const std::vector<std::shared_ptr<FileSystemNode>>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(*n->displayName());
    return out;
  }
};

TEST_F(SwitcherFileNodeTest, ChildrenSortNumericallyAndIgnoringCase) {
  // ".hidden" is created but does not appear in the expected list, so dot files are left out.
  // "File2" sorting before "file10" shows that digit runs compare as numbers and that case is
  // ignored.
  for (const char* n : {"file10.txt", "File2.txt", "file1.txt", "beta", "Alpha", ".hidden"}) touch(files_ / n);
  FileSystemNode node(files_);
  EXPECT_EQ(names(node.children()),
            (std::vector<std::string>{"Alpha", "beta", "file1.txt", "File2.txt", "file10.txt"}));
}

TEST_F(SwitcherFileNodeTest, ChildrenAreCachedAndKeptAcrossInvalidation) {
  touch(files_ / "a");
  touch(files_ / "b");
  FileSystemNode node(files_);
  // This copies a vector of shared pointers, so the later comparisons test whether the node
  // objects are the same ones.
  const auto first = node.children();
  touch(files_ / "c");
  EXPECT_EQ(node.children(), first);  // cached: the same node objects, the new file unseen
  node.invalidateChildren();
  EXPECT_TRUE(node.childrenDirty());
  const auto second = node.children();
  // The new file "c" sorts last and lands at index 2.
  ASSERT_EQ(second.size(), first.size() + 1);
  EXPECT_EQ(second[0], first[0]);  // "a" keeps its node object
  EXPECT_EQ(*second[2]->displayName(), "c");
}

// A path that does not exist gives std::nullopt for every name and for its size. A ".app"
// directory keeps the extension in executableName but drops it from filename.
TEST_F(SwitcherFileNodeTest, NamesOfAMissingFileAreNoneNotAnErrorText) {
  FileSystemNode gone(files_ / "gone.app");
  EXPECT_EQ(gone.executableName(), std::nullopt);
  EXPECT_EQ(gone.displayName(), std::nullopt);
  EXPECT_EQ(gone.filename(), std::nullopt);
  EXPECT_EQ(gone.size(), std::nullopt);
  fs::create_directories(files_ / "Mail.app");
  FileSystemNode bundle(files_ / "Mail.app");
  EXPECT_EQ(bundle.executableName(), "Mail.app");
  EXPECT_EQ(bundle.filename(), "Mail");
  EXPECT_EQ(bundle.isPackage(), true);
  EXPECT_EQ(bundle.documentKind(), "Application");
  // Two nodes built from the same path compare equal.
  EXPECT_EQ(FileSystemNode(files_ / "Mail.app") == bundle, true);
}

struct SizeCase {
  uint64_t bytes;
  const char* text;
};

TEST_F(SwitcherFileNodeTest, SizesAndTheirFileStyleText) {
  touch(files_ / "f", 1234);
  FileSystemNode f(files_ / "f");
  EXPECT_EQ(f.size(), 1234u);
  EXPECT_TRUE(f.modificationDate().has_value());
  // 0 gives "Zero KB", not "0 bytes". 1234 rounds down to "1 KB", while 1500000 keeps one decimal
  // as "1.5 MB".
  const SizeCase cases[] = {{0, "Zero KB"}, {1, "1 byte"},       {999, "999 bytes"},
                            {1234, "1 KB"}, {1500000, "1.5 MB"}, {3000000000, "3 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text);
}

// load must come first, so that desktop_ and its workspace exist.
TEST_F(SwitcherFileNodeTest, OpeningAFileGoesThroughTheWorkspace) {
  load(R"({"screens": [{"frame": [0, 0, 800, 600]}]})");
  touch(files_ / "note.txt");
  EXPECT_TRUE(FileSystemNode(files_ / "note.txt").openAction(desktop_->workspace()));
  ASSERT_EQ(desktop_->actionLog().actions().size(), 1u);
  EXPECT_EQ(desktop_->actionLog().actions()[0].kind, platform::DesktopAction::Kind::OpenURL);
  EXPECT_EQ(desktop_->actionLog().actions()[0].text, (files_ / "note.txt").string());
  // For a file that does not exist, openAction returns false.
  EXPECT_FALSE(FileSystemNode(files_ / "absent.txt").openAction(desktop_->workspace()));
}
