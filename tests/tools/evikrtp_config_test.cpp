/* The jitter-buffer commands read from a configuration file. */
#include <gtest/gtest.h>

#include <evikworks/netif/kvjit.h>

#include "tests/support/talloc_root.hpp"
#include "tests/tools/evikrtp_support.hpp"
#include "tools/evik-rtp/config.hpp"

namespace {

using namespace evik::rtptool;

class KvjitConfigFile : public ::testing::Test {
protected:
	void SetUp() override { cfg_ = evik_kvjit_config_alloc(root_.get()); }
	void TearDown() override { evik_kvjit_config_free(cfg_); }

	evik_test::talloc_root root_;
	evik_kvjit_config *cfg_ = nullptr;
};

TEST_F(KvjitConfigFile, CommandsChangeTheRecord)
{
	apply_kvjit_commands(cfg_,
			     "! jitter buffer for a lossy link\n"
			     "buffer-depth 3 6\n"
			     "\n"
			     "  thinning-interval 9\n"
			     "underrun-extension 4\n"
			     "marker-handling handover\n",
			     "link.cfg");
	EXPECT_EQ(3, cfg_->bd_start);
	EXPECT_EQ(6, cfg_->bd_hiwat);
	EXPECT_EQ(9, cfg_->thinning_int);
	EXPECT_EQ(4, cfg_->underrun_ext);
	EXPECT_TRUE(cfg_->handover_on_marker);
}

TEST_F(KvjitConfigFile, FailingLineIsNamedWithItsNumberAndReason)
{
	const struct {
		const char *text;
		const char *message;
	} cases[] = {
		{"buffer-depth 3 6\n# comment\nthinning-interval 1\n",
		 "link.cfg:3: thinning-interval 1: "},
		{"buffer-depth 5 4\n",
		 "link.cfg:1: buffer-depth 5 4: Error: high water mark cannot be "
		 "less than starting level"},
		{"\n\nbogus words\n", "link.cfg:3: bogus words: "},
		{"marker-handling sometimes", "link.cfg:1: marker-handling sometimes: "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		try {
			apply_kvjit_commands(cfg_, c.text, "link.cfg");
			ADD_FAILURE() << "accepted";
		} catch (const config_error &e) {
			const std::string what = e.what();
			EXPECT_EQ(0u, what.find(c.message)) << what;
			EXPECT_EQ(std::string::npos, what.find('\n')) << "one line: " << what;
		}
	}
	/* The refused depth left the record as the first line made it. */
	EXPECT_EQ(3, cfg_->bd_start);
}

TEST_F(KvjitConfigFile, ReadsAFileAndNamesAMissingOne)
{
	evikrtp_test::scratch_dir dir;
	load_kvjit_config(cfg_, dir.write("jb.cfg", "buffer-depth 4 8\r\nmax-future-sec 3\r\n"));
	EXPECT_EQ(4, cfg_->bd_start);
	EXPECT_EQ(3, cfg_->max_future_sec);
	EXPECT_THROW(load_kvjit_config(cfg_, dir.file("none.cfg")), config_error);
}

} // namespace
