/* The impairment model: a seed always gives the same call, the rates come
 * out as asked, delays stay inside their window, and one rate can be
 * changed without reshuffling the others' decisions. */
#include <gtest/gtest.h>

#include <vector>

#include "tools/evik-rtp/impair.hpp"

namespace {

using namespace evik::rtptool;

std::vector<impairment_fate> judge_many(const impairment_settings &s, uint64_t seed, int n)
{
	impairment_model m(s, seed);
	std::vector<impairment_fate> out;
	for (int i = 0; i < n; i++)
		out.push_back(m.judge());
	return out;
}

bool same(const std::vector<impairment_fate> &a, const std::vector<impairment_fate> &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (a[i].copies != b[i].copies || a[i].delay_us != b[i].delay_us)
			return false;
	return true;
}

TEST(Impairment, SameSeedSameCall)
{
	const impairment_settings s;
	EXPECT_TRUE(same(judge_many(s, 7, 2000), judge_many(s, 7, 2000)));
	EXPECT_FALSE(same(judge_many(s, 7, 2000), judge_many(s, 8, 2000)));
}

TEST(Impairment, RatesAndCountsComeOutAsAsked)
{
	impairment_settings s;
	s.loss_pct = 10;
	s.dup_pct = 5;
	s.reorder_pct = 20;
	s.delay_ms = 30;
	s.jitter_ms = 15;
	s.reorder_ms = 40;
	impairment_model m(s, 42);
	constexpr int n = 100000;
	unsigned int copies = 0;
	for (int i = 0; i < n; i++) {
		const impairment_fate f = m.judge();
		copies += f.copies;
		for (unsigned int c = 0; c < f.copies; c++) {
			ASSERT_GE(f.delay_us[c], 30000u);
			ASSERT_LT(f.delay_us[c], 30000u + 15000u + 40000u);
		}
	}
	const impairment_counts &c = m.counts();
	EXPECT_EQ(uint32_t(n), c.received);
	EXPECT_EQ(copies, c.received - c.dropped + c.duplicated);
	EXPECT_NEAR(0.10 * n, c.dropped, 0.01 * n);
	/* Duplicates and holds are decided for survivors only. */
	EXPECT_NEAR(0.05 * 0.9 * n, c.duplicated, 0.01 * n);
	EXPECT_NEAR(0.20 * 0.9 * n, c.reordered, 0.01 * n);
	EXPECT_GE(c.max_delay_us, 30000u + 40000u);
}

TEST(Impairment, NoRatesMeansDelayAndJitterOnly)
{
	impairment_settings s;
	s.loss_pct = s.dup_pct = s.reorder_pct = 0;
	s.delay_ms = 5;
	s.jitter_ms = 0;
	for (const impairment_fate &f : judge_many(s, 1, 500)) {
		ASSERT_EQ(1u, f.copies);
		ASSERT_EQ(5000u, f.delay_us[0]);
	}
}

TEST(Impairment, LossDoesNotReshuffleTheSurvivors)
{
	impairment_settings clean;
	clean.loss_pct = 0;
	impairment_settings lossy = clean;
	lossy.loss_pct = 50;
	const auto a = judge_many(clean, 3, 1000);
	const auto b = judge_many(lossy, 3, 1000);
	int survivors = 0;
	for (size_t i = 0; i < a.size(); i++) {
		if (b[i].copies == 0)
			continue;
		survivors++;
		EXPECT_EQ(a[i].copies, b[i].copies) << i;
		EXPECT_EQ(a[i].delay_us, b[i].delay_us) << i;
	}
	EXPECT_GT(survivors, 400);
}

} // namespace
