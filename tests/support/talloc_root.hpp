/* A talloc context for one test that must hold nothing but itself when the
 * test is over: a message buffer or an object that outlived the test, or one
 * freed twice, fails it. LeakSanitizer cannot see a block hidden under a live
 * parent, so the blocks are counted. */
#pragma once

#include <gtest/gtest.h>
#include <talloc.h>

namespace evik_test {

class talloc_root {
public:
	explicit talloc_root(const char *name = "test root")
	    : ctx_(talloc_named_const(nullptr, 0, name))
	{}
	~talloc_root()
	{
		const size_t blocks = talloc_total_blocks(ctx_);
		EXPECT_EQ(1u, blocks) << "talloc blocks outlived the test:\n" << report();
		talloc_free(ctx_);
	}
	talloc_root(const talloc_root &) = delete;
	talloc_root &operator=(const talloc_root &) = delete;

	void *get() const { return ctx_; }
	operator void *() const { return ctx_; }
	/* Blocks under the root, the root not counted. */
	size_t blocks() const { return talloc_total_blocks(ctx_) - 1; }

	std::string report() const
	{
		char *buf = nullptr;
		size_t len = 0;
		FILE *f = open_memstream(&buf, &len);
		if (f == nullptr)
			return {};
		talloc_report_full(ctx_, f);
		fclose(f);
		std::string out(buf, len);
		free(buf);
		return out;
	}

private:
	void *ctx_;
};

} // namespace evik_test
