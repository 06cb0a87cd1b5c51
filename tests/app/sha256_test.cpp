#include <gtest/gtest.h>

#include "../support/scratch_dir.h"
#include "sha256.h"

// The published test vectors (FIPS 180-2), through files: the million-byte one spans many of the
// reader's pieces and ends on a short one.
TEST(FileSha256, PublishedVectorsAndUnreadableFiles)
{
    scratch_dir dir("tavrix_sha256");
    const std::pair<std::string, const char*> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [bytes, digest] : vectors) {
        write_file("f.bin", bytes);
        EXPECT_EQ(file_sha256("f.bin"), digest) << bytes.size() << " bytes";
    }
    EXPECT_EQ(file_sha256("missing.bin"), std::nullopt);
    std::filesystem::create_directory("folder");
    EXPECT_EQ(file_sha256("folder"), std::nullopt);
}
