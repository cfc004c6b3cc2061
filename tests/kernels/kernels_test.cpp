// The kernels (include/kernels) on plain arrays, against straightforward
// loops. Built by CMake with the modules' flags; run by test_kernels.py.
#include <kernels/arrow_counts.hpp>
#include <kernels/column.hpp>
#include <kernels/count_block.hpp>
#include <kernels/counts.hpp>
#include <kernels/hash_index.hpp>
#include <kernels/intervals.hpp>
#include <kernels/matrix.hpp>
#include <kernels/partition_counts.hpp>
#include <kernels/value_ids.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

int failures = 0, checks = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        ++checks;                                                            \
        if (!(cond)) {                                                       \
            ++failures;                                                      \
            std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);    \
        }                                                                    \
    } while (0)

template <class T>
kernels::ColumnView view_of(const std::vector<T> &v, kernels::Kind kind) {
    return {kind, reinterpret_cast<const char *>(v.data()), static_cast<int64_t>(v.size()), sizeof(T)};
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

void column_reading() {
    // Every other value of a buffer, and a buffer starting off alignment.
    std::vector<int64_t> all{1, -1, 2, -2, 3, -3};
    kernels::ColumnView strided{kernels::Kind::i64, reinterpret_cast<const char *>(all.data()), 3, 16};
    std::vector<int64_t> seen;
    kernels::for_each<int64_t>(strided, [&](int64_t, int64_t v) { seen.push_back(v); });
    CHECK((seen == std::vector<int64_t>{1, 2, 3}));

    std::vector<char> raw(1 + 3 * sizeof(double));
    const double values[3] = {0.5, -1.5, 2.5};
    std::memcpy(raw.data() + 1, values, sizeof values);
    kernels::ColumnView unaligned{kernels::Kind::f64, raw.data() + 1, 3, sizeof(double)};
    double sum = 0;
    kernels::for_each_double(unaligned, [&](int64_t, double v) { sum += v; });
    CHECK(sum == 1.5);

    std::vector<int64_t> big{0, (int64_t(1) << 53), -(int64_t(1) << 53)};
    CHECK(kernels::exact_in_double(view_of(big, kernels::Kind::i64)));
    big.push_back((int64_t(1) << 53) + 1);
    CHECK(!kernels::exact_in_double(view_of(big, kernels::Kind::i64)));
    std::vector<uint64_t> ubig{1, uint64_t(1) << 60};
    CHECK(!kernels::exact_in_double(view_of(ubig, kernels::Kind::u64)));
    std::vector<float> reals{1.5f};
    CHECK(kernels::exact_in_double(view_of(reals, kernels::Kind::f32)));
}

void hash_index() {
    kernels::HashIndex index(2);
    bool inserted = false;
    // Keys that share low bits, enough of them to grow the table many times.
    bool dense = true;
    for (uint64_t k = 0; k < 5000; ++k) dense = dense && index.insert(k << 32, inserted) == int32_t(k) && inserted;
    CHECK(dense);
    CHECK(index.size() == 5000);
    CHECK(index.insert(uint64_t(17) << 32, inserted) == 17 && !inserted);
    CHECK(index.find(uint64_t(4999) << 32) == 4999);
    CHECK(index.find(1) == -1);

    CHECK(kernels::value_key(0.0) == kernels::value_key(-0.0));
    CHECK(kernels::value_key(NaN) == kernels::value_key(-NaN));
    CHECK(kernels::value_key(std::numeric_limits<float>::quiet_NaN()) == kernels::value_key(NaN));
    CHECK(kernels::value_key(1.0) != kernels::value_key(-1.0));

    std::vector<double> col{2.0, NaN, -0.0, 2.0, 0.0, -NaN, 7.5};
    kernels::DistinctBits f = kernels::distinct_by_bits<double>(view_of(col, kernels::Kind::f64));
    CHECK((f.codes == std::vector<int32_t>{0, 1, 2, 0, 2, 1, 3}));
    CHECK(f.keys.size() == 4 && f.keys[0] == kernels::value_key(2.0) && f.keys[3] == kernels::value_key(7.5));
    // The same column with the sign of zero kept: -0.0 and 0.0 apart, NaNs still one.
    kernels::DistinctBits signed_f = kernels::distinct_by_signed_bits<double>(view_of(col, kernels::Kind::f64));
    CHECK((signed_f.codes == std::vector<int32_t>{0, 1, 2, 0, 3, 1, 4}));
    CHECK(signed_f.keys.size() == 5 && std::signbit(std::bit_cast<double>(signed_f.keys[2])) &&
          !std::signbit(std::bit_cast<double>(signed_f.keys[3])));
    std::vector<float> narrow{-0.0f, 0.0f, -0.0f};
    CHECK((kernels::distinct_by_signed_bits<float>(view_of(narrow, kernels::Kind::f32)).codes ==
           std::vector<int32_t>{0, 1, 0}));

    std::vector<int8_t> small{-1, 5, -1};
    kernels::DistinctBits g = kernels::distinct_by_bits<int8_t>(view_of(small, kernels::Kind::i8));
    CHECK((g.codes == std::vector<int32_t>{0, 1, 0}));
    CHECK(static_cast<int64_t>(g.keys[0]) == -1);
}

void pair_counts() {
    // The dense table and the hashed one count alike and keep first-seen order.
    for (int32_t nb : {3, 5000}) {
        kernels::PairCounter pairs(5000, nb, true);
        const int32_t rows[][2] = {{4, 2}, {1, 0}, {4, 1}, {4, 2}, {4999, 2}, {4, 0}};
        for (auto &r : rows) pairs.add(r[0], r[1]);
        CHECK(pairs.get(4, 2) == 2 && pairs.get(4, 1) == 1 && pairs.get(1, 0) == 1 && pairs.get(0, 0) == 0);
        CHECK(pairs.get(4999, 2) == 1 && pairs.get(4999, 1) == 0);
        CHECK((pairs.first_seen(4) == std::vector<int32_t>{2, 1, 0}));
    }
    // Rows with a missing code (-1) or a code remapped to -1 are not counted.
    kernels::PairCounter remapped(2, 3, true);
    const std::vector<int32_t> a{0, 1, 2, -1, 2, 0}, b{1, 1, 2, 0, -1, 1}, remap{1, -1, 0};
    kernels::count_pairs(remapped, a, b, &remap);
    CHECK(remapped.get(1, 1) == 2 && remapped.get(0, 2) == 1 && remapped.get(0, 1) == 0);
    kernels::PairCounter plain(3, 3, false);
    kernels::count_pairs(plain, a, b);
    CHECK(plain.get(0, 1) == 2 && plain.get(1, 1) == 1 && plain.get(2, 2) == 1 && plain.get(2, 0) == 0);

    // A grid keeps its counts as its ranges grow, from no columns at all too,
    // and past the dense table's size, where it turns sparse.
    for (int32_t first_cols : {1, 0}) {
        kernels::Grid grid;
        grid.fit(3, first_cols);
        if (first_cols) CHECK(grid.add(0, 0, 1));
        grid.fit(3, 2);
        CHECK(grid.add(2, 1, 5));
        grid.fit(40, 70);
        CHECK(grid.add(39, 69, 1) && grid.add(39, 69, 1));
        CHECK(grid.rows == 40 && grid.cols == 70 && grid.dense());
        CHECK(grid.get(0, 0) == first_cols && grid.get(2, 1) == 5 && grid.get(39, 69) == 2 && grid.get(1, 1) == 0);
        grid.fit(50000, 60000);
        CHECK(!grid.dense() && grid.nonzero() == 2 + first_cols);
        CHECK(grid.add(49999, 7, 3) && grid.add(0, 59999, 4) && grid.get(2, 1) == 5 && grid.get(39, 69) == 2);
        std::vector<int64_t> seen;
        grid.for_each([&](int32_t a, int32_t b, int64_t n) { seen.insert(seen.end(), {a, b, n}); });
        std::vector<int64_t> expected{0, 59999, 4, 2, 1, 5, 39, 69, 2, 49999, 7, 3};
        if (first_cols) expected.insert(expected.begin(), {0, 0, 1});
        CHECK(seen == expected);
        // Counts past int64 are refused and leave the count as it was.
        CHECK(!grid.add(2, 1, INT64_MAX) && grid.get(2, 1) == 5);
    }
    kernels::Grid small;
    small.fit(2, 2, 0);  // no dense table allowed
    CHECK(!small.dense() && small.add(1, 1, 2) && small.get(1, 1) == 2 && small.get(5, 5) == 0);
}

void ranges() {
    using kernels::Limit;
    const int64_t top = std::numeric_limits<int64_t>::max();
    // Integers meet integer limits exactly, even where doubles cannot tell
    // them apart, and real limits as doubles.
    std::vector<int64_t> ints{top, top - 1, 0, -5};
    auto iv = view_of(ints, kernels::Kind::i64);
    kernels::RowMask m = kernels::in_range(iv, Limit::integer(top), Limit::integer(top));
    CHECK((m.bits == std::vector<uint8_t>{1, 0, 0, 0}) && m.count == 1);
    m = kernels::in_range(iv, Limit::real(-5.0), Limit::integer(0));
    CHECK((m.bits == std::vector<uint8_t>{0, 0, 1, 1}) && m.count == 2);
    m = kernels::in_range(iv, Limit::real(9.2e18), Limit::real(INFINITY));
    CHECK(m.count == 2);
    CHECK(kernels::in_range(iv, Limit::integer(-5), Limit::integer(0), false).count == 2);
    CHECK(kernels::in_range(iv, Limit::integer(-5), Limit::integer(0), false).bits.empty());
    CHECK(kernels::equal_to(iv, Limit::integer(top - 1)).count == 1);

    // Unsigned values against negative and large limits.
    std::vector<uint64_t> uns{0, uint64_t(1) << 63};
    auto uv = view_of(uns, kernels::Kind::u64);
    CHECK(kernels::in_range(uv, Limit::integer(-1), Limit::integer(top), false).count == 1);
    std::vector<uint8_t> bytes{0, 200, 255};
    CHECK(kernels::in_range(view_of(bytes, kernels::Kind::u8), Limit::integer(-3), Limit::integer(200), false).count ==
          2);

    // NaN lies in no range; a NaN limit bounds nothing.
    std::vector<double> reals{NaN, 1.0, 2.5, -INFINITY};
    auto rv = view_of(reals, kernels::Kind::f64);
    m = kernels::in_range(rv, Limit::integer(1), Limit::real(2.5));
    CHECK((m.bits == std::vector<uint8_t>{0, 1, 1, 0}));
    CHECK(kernels::in_range(rv, Limit::real(NaN), Limit::real(10)).count == 0);
    CHECK(kernels::in_range(rv, Limit::real(-INFINITY), Limit::real(INFINITY)).count == 3);
    CHECK(kernels::equal_to(rv, Limit::real(NaN)).count == 0);

    kernels::RowMask a, b;
    a.bits = {1, 1, 0, 1};
    b.bits = {1, 0, 0, 1, 1};
    CHECK(kernels::count_both(a, b) == 2);

    std::vector<int32_t> codes{2, 0, 1, 2};
    std::vector<uint8_t> answers{0, 1, 1}, out(4);
    CHECK(kernels::spread(codes, answers, out.data()) == 3);
    CHECK((out == std::vector<uint8_t>{1, 0, 1, 1}));
}

void interval_sets() {
    // Against the plain test "in any interval", for 0 to 12 random
    // intervals (both the unrolled and the searching paths), NaN ends
    // included, over values with NaN and infinities.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-10, 10);
    std::vector<double> values;
    for (int i = 0; i < 400; ++i) values.push_back(std::round(u(rng) * 2) / 2);
    values.insert(values.end(), {NaN, INFINITY, -INFINITY, 0.0, -0.0});
    auto col = view_of(values, kernels::Kind::f64);
    for (int n = 0; n <= 12; ++n) {
        kernels::IntervalSet set;
        std::vector<std::pair<double, double>> plain;
        for (int j = 0; j < n; ++j) {
            double lo = std::round(u(rng)), hi = lo + std::round(std::abs(u(rng)) / 3);
            if (j == 3) hi = NaN;
            set.add(lo, hi);
            plain.push_back({lo, hi});
        }
        set.finish();
        std::vector<uint8_t> out(values.size());
        kernels::mark_any(col, set, reinterpret_cast<bool *>(out.data()));
        bool same = true;
        for (size_t i = 0; i < values.size(); ++i) {
            bool in = false;
            for (auto &[lo, hi] : plain) in = in || (lo <= values[i] && values[i] <= hi);
            same = same && (out[i] != 0) == in && set.contains(values[i]) == in;
        }
        CHECK(same);
    }
    // Integer columns compare as doubles.
    std::vector<int32_t> ints{-3, 0, 4, 9};
    kernels::IntervalSet set;
    set.add(-3.5, 0.0);
    set.add(8.0, 9.0);
    set.finish();
    std::vector<uint8_t> out(ints.size());
    kernels::mark_any(view_of(ints, kernels::Kind::i32), set, reinterpret_cast<bool *>(out.data()));
    CHECK((out == std::vector<uint8_t>{1, 1, 0, 1}));
}

void nullable_views() {
    // Rows 0..9 starting at bit 3 of the bitmap: valid where the bit is set.
    const std::vector<uint8_t> bits{0b10101000, 0b00011110};
    std::vector<double> values(10, 1.0);
    kernels::NullableView v{view_of(values, kernels::Kind::f64), bits.data(), 3};
    std::vector<int> valid;
    for (int64_t i = 0; i < v.size(); ++i) valid.push_back(v.valid(i));
    CHECK((valid == std::vector<int>{1, 0, 1, 0, 1, 0, 1, 1, 1, 1}));
    kernels::NullableView all{view_of(values, kernels::Kind::f64)};
    CHECK(all.valid(0) && all.valid(9));
}

// The numbering rules every reader shares: one kind per column, NaN missing,
// 0.0 and -0.0 one value, booleans their own kind.
void value_ids() {
    kernels::ValuesByBits reals, bools;
    kernels::ValueIds r{reals}, b{bools};
    CHECK(!r.of_kind(kernels::ValueKind::none) && reals.kind == kernels::ValueKind::none);
    CHECK(r.of_kind(kernels::ValueKind::real) && !r.of_kind(kernels::ValueKind::integer) && r.of_kind(kernels::ValueKind::real));
    CHECK(r.real(NaN) == kernels::ValueIds::MISSING && r.real(std::numeric_limits<float>::quiet_NaN()) == kernels::ValueIds::MISSING);
    CHECK(r.real(-0.0) == 0 && r.real(0.0f) == 0 && r.real(1.5) == 1 && reals.size() == 2);
    CHECK(b.of_kind(kernels::ValueKind::boolean) && !b.of_kind(kernels::ValueKind::integer));
    CHECK(b.boolean(true) == 0 && b.boolean(false) == 1 && b.boolean(true) == 0);
    CHECK(bools.int_at(0) == 1 && bools.int_at(1) == 0 && bools.size() == 2);
}

// A small batch as an Arrow producer hands it over: a nullable double bucket
// column, a text column and a nullable integer column, read from row 1 on.
struct ArrowBatch {
    std::vector<double> buckets{9, 0, 1, 2, 0, 7, 1};  // 7: no bound pair
    std::vector<uint8_t> bucket_bits{0b1101111};      // row 4 missing
    std::vector<int32_t> text_offsets{0, 1, 2, 4, 5, 6, 8, 9};
    std::string chars = "xabbacbbc";
    std::vector<int64_t> ints{5, 3, 3, 4, 3, 4, 3};
    std::vector<uint8_t> int_bits{0b1111011};  // row 2 missing
    const void *bucket_buffers[2] = {bucket_bits.data(), buckets.data()};
    const void *text_buffers[3] = {nullptr, text_offsets.data(), chars.data()};
    const void *int_buffers[2] = {int_bits.data(), ints.data()};
    ArrowSchema schemas[3] = {{"g", "b", nullptr, 2, 0, nullptr, nullptr, nullptr, nullptr},
                              {"u", "s", nullptr, 2, 0, nullptr, nullptr, nullptr, nullptr},
                              {"l", "k", nullptr, 2, 0, nullptr, nullptr, nullptr, nullptr}};
    ArrowArray arrays[3] = {{7, 1, 0, 2, 0, bucket_buffers, nullptr, nullptr, nullptr, nullptr},
                            {7, 0, 0, 3, 0, text_buffers, nullptr, nullptr, nullptr, nullptr},
                            {7, 1, 0, 2, 0, int_buffers, nullptr, nullptr, nullptr, nullptr}};
    std::vector<kernels::ArrowColumn> columns() const {
        return {{&schemas[0], &arrays[0], 1}, {&schemas[1], &arrays[1], 1}, {&schemas[2], &arrays[2], 1}};
    }
};

// Bucket column 0 (3 bound pairs), value columns 1 (text) and 2 (integers),
// text column the source of a pair with the buckets (listed: "a", "b"), and
// the two value columns a categorical pair.
kernels::CountShape batch_shape() {
    kernels::CountShape shape;
    shape.buckets = {{0, 3}};
    shape.value_cols = {1, 2};
    shape.sources = {{0, 2}};
    shape.targets = {{0}};
    shape.pairs = {{0, 0}};
    shape.catcat = {{0, 1}};
    return shape;
}

std::string count_batch(const ArrowBatch &batch, const kernels::CountShape &shape, int64_t partition) {
    kernels::PartitionCounts counter(shape, partition, 10000);
    std::vector<kernels::ArrowColumn> cols = batch.columns();
    std::vector<std::vector<int32_t>> code(2);
    for (int v = 0; v < 2; ++v) {
        auto &values = counter.counts().values[v];
        CHECK(kernels::decode_values(cols[shape.value_cols[v]], values.values, code[v], 6) == kernels::Decoded::ok);
        counter.counts().fit_values(v);
    }
    // listed categories of the text column: "a" -> 0, "b" -> 1
    const auto &texts = counter.counts().values[0].values;
    for (int32_t id = 0; id < texts.size(); ++id)
        counter.list_value(0, texts.text_at(id) == "a" ? 0 : texts.text_at(id) == "b" ? 1 : -1);
    counter.add({cols[shape.buckets[0].col].numbers(6)}, code, 6);
    return counter.finish();
}

void arrow_counts() {
    ArrowBatch batch;
    const kernels::CountShape shape = batch_shape();
    kernels::CountBlock block(shape);
    block.read(shape, count_batch(batch, shape, 2));

    // Rows 1..6 -- buckets: 0 1 2 (missing) 7 1; texts: a bb a c bb c; integers: 3 (missing) 4 3 4 3.
    CHECK(block.rows == 6);
    CHECK((block.bucket[0] == std::vector<int64_t>{1, 2, 1}));  // 7 has no bound pair
    CHECK(block.first_chunk[0] == ((2 << 1) | 1));
    const auto &texts = block.values[0];
    CHECK(texts.values.kind == kernels::ValueKind::text && texts.values.size() == 3);
    CHECK(texts.values.text_at(0) == "a" && texts.values.text_at(1) == "bb" && texts.values.text_at(2) == "c");
    CHECK((texts.count == std::vector<int64_t>{2, 2, 2}));
    const auto &ints = block.values[1];
    CHECK(ints.values.kind == kernels::ValueKind::integer && ints.values.size() == 2);
    CHECK(ints.values.int_at(0) == 3 && ints.values.int_at(1) == 4 && (ints.count == std::vector<int64_t>{3, 2}));
    CHECK(ints.last[0] == (int64_t{2} << kernels::KEY_SHIFT));
    // Listed category "a" in buckets 0 and 2; "b" is not "bb".
    CHECK((block.cells[0] == std::vector<int64_t>{1, 0, 1, 0, 0, 0}));
    CHECK(block.first[0][0] == (int64_t{2} << kernels::KEY_SHIFT) && block.first[0][1] == kernels::NO_FIRST);
    CHECK(block.joint[0].get(0, 0) == 1 && block.joint[0].get(0, 1) == 1 && block.joint[0].get(1, 1) == 1 &&
          block.joint[0].get(2, 0) == 2 && block.joint[0].get(1, 0) == 0);
}

// What crosses the C data interface, checked before it is read: one valid
// column of each layout, then one field wrong at a time.
void release_schema(ArrowSchema *) {}
void release_array(ArrowArray *) {}

void arrow_layouts() {
    using kernels::Layout;
    std::vector<int32_t> offsets{0, 1, 3, 3};
    std::string chars = "abb";
    std::vector<int64_t> ints{1, 2, 3};
    uint8_t bits = 0b101;
    const void *text_buffers[3] = {&bits, offsets.data(), chars.data()};
    const void *int_buffers[2] = {nullptr, ints.data()};
    ArrowSchema dict_schema{"u", "", nullptr, 0, 0, nullptr, nullptr, release_schema, nullptr};
    ArrowArray dict_array{3, 0, 0, 3, 0, text_buffers, nullptr, nullptr, release_array, nullptr};
    struct Column {
        ArrowSchema schema;
        ArrowArray array;
    };
    const Column text{{"u", "s", nullptr, 2, 0, nullptr, nullptr, release_schema, nullptr},
                      {3, 1, 0, 3, 0, text_buffers, nullptr, nullptr, release_array, nullptr}};
    const Column number{{"l", "k", nullptr, 2, 0, nullptr, nullptr, release_schema, nullptr},
                        {3, 0, 0, 2, 0, int_buffers, nullptr, nullptr, release_array, nullptr}};
    auto check = [](Column c, int64_t from = 0, int64_t rows = 3) {
        return kernels::check_column(&c.schema, &c.array, from, rows);
    };
    CHECK(check(text) == Layout::ok && check(number) == Layout::ok && check(text, 1, 2) == Layout::ok);
    const std::vector<std::pair<void (*)(Column &), Layout>> cases = {
        {[](Column &c) { c.schema.release = nullptr; }, Layout::malformed},
        {[](Column &c) { c.array.release = nullptr; }, Layout::malformed},
        {[](Column &c) { c.array.n_buffers = 2; }, Layout::malformed},      // an 'l' array under a 'u' schema
        {[](Column &c) { c.array.n_children = 1; }, Layout::malformed},
        {[](Column &c) { c.array.length = 2; }, Layout::malformed},          // fewer rows than the batch reads
        {[](Column &c) { c.array.length = -1; }, Layout::malformed},
        {[](Column &c) { c.array.offset = -1; }, Layout::malformed},
        {[](Column &c) { c.array.offset = INT64_MAX; }, Layout::malformed},
        {[](Column &c) { c.array.null_count = 4; }, Layout::malformed},
        {[](Column &c) { c.array.null_count = -2; }, Layout::malformed},
        {[](Column &c) { c.array.buffers = nullptr; }, Layout::malformed},
        {[](Column &c) { c.schema.format = nullptr; }, Layout::malformed},
        {[](Column &c) { c.schema.format = "z"; }, Layout::bad_type},       // binary: not read
        {[](Column &c) { c.schema.format = "+l"; }, Layout::bad_type},
        {[](Column &c) { c.schema.format = "U"; }, Layout::ok},             // the same layout, 64-bit offsets
    };
    for (const auto &[change, expected] : cases) {
        Column c = text;
        change(c);
        CHECK(check(c) == expected);
    }
    // Nulls need a validity buffer; an unknown null count without one is none.
    Column no_validity = number;
    no_validity.array.null_count = 1;
    CHECK(check(no_validity) == Layout::malformed);
    no_validity.array.null_count = -1;
    CHECK(check(no_validity) == Layout::ok);
    Column no_data = number;
    const void *missing[2] = {nullptr, nullptr};
    no_data.array.buffers = missing;
    CHECK(check(no_data) == Layout::malformed);
    no_data.array.length = 0;
    CHECK(check(no_data, 0, 0) == Layout::ok);
    // A dictionary on one side only is malformed; on both, a type the pass does not read.
    Column dictionary = number;
    dictionary.schema.dictionary = &dict_schema;
    CHECK(check(dictionary) == Layout::malformed);
    dictionary.array.dictionary = &dict_array;
    CHECK(check(dictionary) == Layout::bad_type);
    dictionary.schema.dictionary = nullptr;
    CHECK(check(dictionary) == Layout::malformed);

    // The batch: a struct of the columns read, without nulls of its own.
    ArrowSchema *schema_children[2] = {const_cast<ArrowSchema *>(&text.schema), const_cast<ArrowSchema *>(&number.schema)};
    ArrowArray *array_children[2] = {const_cast<ArrowArray *>(&text.array), const_cast<ArrowArray *>(&number.array)};
    const void *struct_buffers[1] = {nullptr};
    const ArrowSchema schema{"+s", "", nullptr, 0, 2, schema_children, nullptr, release_schema, nullptr};
    const ArrowArray array{3, 0, 0, 1, 2, struct_buffers, array_children, nullptr, release_array, nullptr};
    CHECK(kernels::check_batch(&schema, &array, 2) == Layout::ok);
    CHECK(kernels::check_batch(&schema, &array, 3) == Layout::malformed);
    CHECK(kernels::check_batch(nullptr, &array, 2) == Layout::malformed);
    const std::vector<void (*)(ArrowSchema &, ArrowArray &)> wrong = {
        [](ArrowSchema &s, ArrowArray &) { s.format = "+l"; },
        [](ArrowSchema &s, ArrowArray &) { s.n_children = 1; },  // one batch's schema, another's array
        [](ArrowSchema &, ArrowArray &a) { a.n_children = 1; },
        [](ArrowSchema &, ArrowArray &a) { a.children = nullptr; },
        [](ArrowSchema &, ArrowArray &a) { a.null_count = 1; },
        [](ArrowSchema &, ArrowArray &a) { a.n_buffers = 0; },
        [](ArrowSchema &, ArrowArray &a) { a.length = -3; },
        [](ArrowSchema &s, ArrowArray &) { s.release = nullptr; },
    };
    for (auto change : wrong) {
        ArrowSchema s = schema;
        ArrowArray a = array;
        change(s, a);
        CHECK(kernels::check_batch(&s, &a, 2) == Layout::malformed);
    }

    // Buffer sizes, where the producer tells them: the rows read from the
    // column's offset lie within each buffer, and each text within the data.
    auto sized = [](const Column &c, int64_t offset, std::initializer_list<int64_t> sizes) {
        kernels::ArrowColumn col{&c.schema, &c.array, offset};
        std::copy(sizes.begin(), sizes.end(), col.sizes);
        return col;
    };
    CHECK(kernels::check_sizes(sized(text, 0, {1, 16, 3}), 3));
    CHECK(kernels::check_sizes(sized(number, 0, {-1, 24}), 3));  // no validity buffer: none read
    CHECK(kernels::check_sizes(sized(number, 1, {-1, 24}), 2));
    CHECK(!kernels::check_sizes(sized(number, 1, {-1, 24}), 3));  // one value past the end
    CHECK(!kernels::check_sizes(sized(number, 0, {-1, -1}), 3));   // a size not told
    CHECK(!kernels::check_sizes(sized(text, 0, {1, 12, 3}), 3));   // the last offset past the end
    CHECK(!kernels::check_sizes(sized(text, 0, {0, 16, 3}), 3));   // validity bits past the end
    CHECK(!kernels::check_sizes(sized(text, 0, {1, 16, -1}), 3));
    CHECK(!kernels::check_sizes(sized(number, INT64_MAX, {-1, 24}), 1));
    CHECK(kernels::check_sizes(sized(number, INT64_MAX / 8 + 1, {-1, INT64_MAX}), 0) == false);
    Column large = text;
    large.schema.format = "U";
    CHECK(!kernels::check_sizes(sized(large, 0, {1, 16, 3}), 3));  // 64-bit offsets over 32-bit ones
    kernels::ValuesByBits values;
    std::vector<int32_t> ids;
    CHECK(kernels::decode_values(sized(text, 0, {1, 16, 3}), values, ids, 3) == kernels::Decoded::ok);
    kernels::ValuesByBits short_values;
    CHECK(kernels::decode_values(sized(text, 0, {1, 16, 2}), short_values, ids, 3) == kernels::Decoded::malformed);
}

bool malformed(const kernels::CountShape &shape, std::string_view bytes) {
    kernels::CountBlock block(shape);
    try {
        block.read(shape, bytes);
    } catch (const kernels::MalformedBlock &) {
        return true;
    }
    return false;
}

void count_blocks() {
    ArrowBatch batch;
    const kernels::CountShape shape = batch_shape();
    const std::string bytes = count_batch(batch, shape, 0);
    kernels::CountBlock block(shape);
    block.read(shape, bytes);
    CHECK(block.write(shape) == bytes);

    // Every truncation, and a byte too many, is refused.
    bool all = true;
    for (size_t n = 0; n < bytes.size(); ++n) all = all && malformed(shape, std::string_view(bytes).substr(0, n));
    CHECK(all);
    CHECK(malformed(shape, bytes + '\0'));
    // A grid claimed far larger than the bytes left: refused before room is made for it.
    kernels::CountShape pair;
    pair.value_cols = {0, 1};
    pair.catcat = {{0, 1}};
    std::string big;
    kernels::put<uint32_t>(big, kernels::BLOCK_MAGIC);
    kernels::put<uint64_t>(big, pair.fingerprint());
    kernels::put_count(big, 100000);
    for (int side = 0; side < 2; ++side) {
        kernels::put<uint8_t>(big, static_cast<uint8_t>(kernels::ValueKind::integer));
        kernels::put<int32_t>(big, 100000);
        for (int64_t i = 0; i < 100000; ++i) kernels::put<int64_t>(big, i);
        for (int k = 0; k < 2; ++k)
            for (int64_t i = 0; i < 100000; ++i) kernels::put_count(big, 1);
    }
    CHECK(malformed(pair, big));

    // Counts are variable-length, runs of zeros two bytes: an empty block is
    // small and reads back as itself; a run past its array, or a count of
    // more than 64 bits, is refused.
    kernels::CountBlock empty(shape);
    const std::string zeros = empty.write(shape);
    kernels::CountBlock again(shape);
    again.read(shape, zeros);
    CHECK(again.write(shape) == zeros && zeros.size() < 64);
    std::string run;
    kernels::put<uint32_t>(run, kernels::BLOCK_MAGIC);
    kernels::put<uint64_t>(run, shape.fingerprint());
    kernels::put_count(run, 0);
    kernels::put_varint(run, 0);
    kernels::put_varint(run, shape.buckets[0].nb);  // one zero more than the bucket column holds
    CHECK(malformed(shape, run + zeros.substr(run.size())));
    std::string wide;
    kernels::put<uint32_t>(wide, kernels::BLOCK_MAGIC);
    kernels::put<uint64_t>(wide, shape.fingerprint());
    wide.append(10, '\xff');
    wide.push_back('\x01');
    CHECK(malformed(shape, wide + zeros.substr(13)));
    // Counts of every size round trip.
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{127}, int64_t{128}, INT64_MAX, INT64_MIN}) {
        std::string one;
        kernels::put_count(one, v);
        kernels::BlockReader in(one.data(), one.size());
        CHECK(in.count() == v && in.done());
    }

    // Blocks add up; the orders merge by min (first) and max (last).
    kernels::CountBlock later(shape);
    later.read(shape, count_batch(batch, shape, 5));
    kernels::CountBlock sum(shape);
    sum.merge(shape, later);
    sum.merge(shape, block);
    CHECK(sum.rows == 12 && (sum.bucket[0] == std::vector<int64_t>{2, 4, 2}));
    CHECK(sum.first_chunk[0] == 1 && sum.first[0][0] == 0);
    CHECK(sum.values[1].last[0] == (int64_t{5} << kernels::KEY_SHIFT) && sum.values[1].count[0] == 6);
    CHECK(sum.joint[0].get(2, 0) == 4);
    // Values of different kinds in one column cannot merge.
    kernels::CountBlock other(shape);
    other.values[1].values.kind = kernels::ValueKind::real;
    other.values[1].values.real(0.5);
    other.fit_values(1);
    bool refused = false;
    try {
        sum.merge(shape, other);
    } catch (const kernels::MalformedBlock &) {
        refused = true;
    }
    CHECK(refused);

    // Blocks of another shape are refused by their fingerprint, the same
    // indices of other names (another plan key) too.
    for (int change = 0; change < 4; ++change) {
        kernels::CountShape other_shape = shape;
        if (change == 0) other_shape.buckets[0].nb = 4;
        if (change == 1) other_shape.sources[0].categories = 3;
        if (change == 2) other_shape.catcat = {{1, 0}};
        if (change == 3) other_shape.plan_key = 1;
        kernels::CountBlock foreign(other_shape);
        bool refused_foreign = false;
        try {
            foreign.read(other_shape, bytes);
        } catch (const kernels::ForeignBlock &) {
            refused_foreign = true;
        }
        CHECK(refused_foreign);
    }
}

// Counts are rows: negative counts, counts past the block's rows and sums
// past int64 are malformed, the largest counts that are rows are not.
void count_block_limits() {
    kernels::CountShape shape;
    shape.buckets = {{0, 3}};
    auto block = [&](int64_t rows, std::vector<int64_t> counts) {
        std::string b;
        kernels::put<uint32_t>(b, kernels::BLOCK_MAGIC);
        kernels::put<uint64_t>(b, shape.fingerprint());
        kernels::put_count(b, rows);
        kernels::put_counts(b, counts);
        kernels::put_count(b, 0);
        return b;
    };
    const int64_t top = INT64_MAX;
    CHECK(!malformed(shape, block(top, {top, 0, 0})) && !malformed(shape, block(3, {1, 1, 1})));
    CHECK(malformed(shape, block(-1, {0, 0, 0})) && malformed(shape, block(3, {2, -1, 1})));
    CHECK(malformed(shape, block(3, {2, 2, 0})) && malformed(shape, block(top, {top, 1, 0})));
    kernels::CountBlock half(shape), sum(shape);
    half.read(shape, block(top / 2 + 1, {top / 2 + 1, 0, 0}));
    sum.merge(shape, half);
    bool refused = false;
    try {
        sum.merge(shape, half);
    } catch (const kernels::MalformedBlock &) {
        refused = true;
    }
    CHECK(refused);

    // Two blocks of disjoint values of a pair, 6,000 source values beside one
    // target and the other way round: the merged grid holds their 12,000
    // cells, not 6,001 x 6,001, and so does the merged block.
    kernels::CountShape pair;
    pair.value_cols = {0, 1};
    pair.catcat = {{0, 1}};
    auto disjoint = [&](bool many_sources) {
        kernels::CountBlock b(pair);
        for (int64_t i = 0; i < 6000; ++i) {
            b.values[0].values.kind = b.values[1].values.kind = kernels::ValueKind::integer;
            const int32_t s = b.values[0].values.integer(many_sources ? i : -1);
            const int32_t t = b.values[1].values.integer(many_sources ? -1 : i);
            b.fit_values(0);
            b.fit_values(1);
            ++b.values[0].count[s];
            ++b.values[1].count[t];
            b.joint[0].fit(b.values[0].values.size(), b.values[1].values.size());
            CHECK(b.joint[0].add(s, t, 1));
            ++b.rows;
        }
        return b.write(pair);
    };
    const std::string sources = disjoint(true), targets = disjoint(false);
    kernels::CountBlock a(pair), b(pair), merged(pair);
    a.read(pair, sources);
    b.read(pair, targets);
    merged.merge(pair, a);
    merged.merge(pair, b);
    CHECK(merged.joint[0].rows == 6001 && merged.joint[0].cols == 6001);
    CHECK(!merged.joint[0].dense() && merged.joint[0].nonzero() == 12000);
    CHECK(merged.joint[0].get(5999, 0) == 1 && merged.joint[0].get(6000, 6000) == 1 && merged.joint[0].get(1, 1) == 0);
    const std::string written = merged.write(pair);
    CHECK(written.size() < 2 * (sources.size() + targets.size()));
    kernels::CountBlock again(pair);
    again.read(pair, written);
    CHECK(again.write(pair) == written);

    // Each grid read is dense by its own cells, not by the bytes of the
    // grids after it: a diagonal of 64 x 64 values beside a full grid of as
    // many stays sparse, the full one is dense, and both read back as written.
    kernels::CountShape two;
    two.value_cols = {0, 1, 2, 3};
    two.catcat = {{0, 1}, {2, 3}};
    kernels::CountBlock made(two);
    for (int v = 0; v < 4; ++v) {
        made.values[v].values.kind = kernels::ValueKind::integer;
        for (int64_t i = 0; i < 64; ++i) made.values[v].values.integer(i);
        made.fit_values(v);
    }
    made.joint[0].fit(64, 64);
    made.joint[1].fit(64, 64);
    for (int32_t a = 0; a < 64; ++a) {
        made.values[0].count[a] = made.values[1].count[a] = 1;
        made.values[2].count[a] = made.values[3].count[a] = 64;
        CHECK(made.joint[0].add(a, a, 1));
        for (int32_t b = 0; b < 64; ++b) CHECK(made.joint[1].add(a, b, 1));
    }
    made.rows = 64 * 64;
    const std::string both = made.write(two);
    kernels::CountBlock read_back(two);
    read_back.read(two, both);
    CHECK(!read_back.joint[0].dense() && read_back.joint[0].nonzero() == 64 && read_back.joint[0].get(5, 5) == 1);
    CHECK(read_back.joint[1].dense() && read_back.joint[1].nonzero() == 64 * 64);
    CHECK(read_back.write(two) == both);

    // A source's categories are its own list's positions.
    const kernels::CountShape counted = batch_shape();
    kernels::PartitionCounts counter(counted, 0, 10000);
    bool outside = false;
    try {
        counter.list_value(0, 2);  // the source lists two categories
    } catch (const std::out_of_range &) {
        outside = true;
    }
    CHECK(outside && counter.listed(0) == 0);
}

// ---------------------------------------------------------------- partition counts

// A partition's rows as plain arrays: per bucket column its bucket indices
// (NaN: missing), per value column its value ids (-1: missing), per source
// the listed category of each value id.
struct PlainPartition {
    std::vector<std::vector<double>> buckets;
    std::vector<std::vector<int32_t>> codes;
    std::vector<int32_t> distinct;  // per value column: its number of value ids
    std::vector<std::vector<int32_t>> category_of;
};

// The block of `p` as its rows say it, row by row: every order from the row's
// own segment, with no state carried from one segment to the next.
kernels::CountBlock plain_block(const kernels::CountShape &shape, const PlainPartition &p, int64_t partition,
                                int64_t segment_rows) {
    kernels::CountBlock b(shape);
    const int64_t n = p.codes.empty() ? static_cast<int64_t>(p.buckets[0].size())
                                      : static_cast<int64_t>(p.codes[0].size());
    auto key = [&](int64_t local) { return (partition << kernels::KEY_SHIFT) | local; };
    auto bucket_at = [&](int bucket, int64_t i) {
        const double v = p.buckets[bucket][i];
        return !std::isnan(v) && kernels::names_bound_pair(v, shape.buckets[bucket].nb) ? static_cast<int32_t>(v) : -1;
    };
    b.rows = n;
    for (size_t v = 0; v < shape.value_cols.size(); ++v) {
        b.values[v].values.kind = kernels::ValueKind::integer;
        for (int32_t id = 0; id < p.distinct[v]; ++id) b.values[v].values.integer(id);
        b.fit_values(static_cast<int>(v));
    }
    for (size_t j = 0; j < shape.buckets.size(); ++j) {
        bool first_segment = false;
        for (int64_t i = 0; i < n; ++i) {
            if (std::isnan(p.buckets[j][i])) continue;
            first_segment = first_segment || i < segment_rows;
            if (const int32_t k = bucket_at(static_cast<int>(j), i); k >= 0) ++b.bucket[j][k];
        }
        b.first_chunk[j] = n ? (partition << 1) | (first_segment ? 1 : 0) : kernels::NO_FIRST;
    }
    for (size_t v = 0; v < shape.value_cols.size(); ++v)
        for (int64_t i = 0; i < n; ++i)
            if (const int32_t c = p.codes[v][i]; c >= 0) ++b.values[v].count[c], b.values[v].last[c] = key(i / segment_rows);
    for (size_t q = 0; q < shape.pairs.size(); ++q) {
        const int s = shape.pairs[q].source, bucket = shape.targets[shape.pairs[q].target].bucket;
        const std::vector<int32_t> &codes = p.codes[shape.sources[s].value];
        for (int64_t i = 0; i < n; ++i) {
            const int32_t k = codes[i] >= 0 ? p.category_of[s][codes[i]] : -1, at = bucket_at(bucket, i);
            if (k < 0 || at < 0) continue;
            ++b.cells[q][static_cast<size_t>(k) * shape.buckets[bucket].nb + at];
            if (b.first[q][k] != kernels::NO_FIRST) continue;
            // the category's first row in this row's segment
            int64_t r = i / segment_rows * segment_rows;
            while (codes[r] < 0 || p.category_of[s][codes[r]] != k) ++r;
            b.first[q][k] = key(r);
        }
    }
    for (size_t q = 0; q < shape.catcat.size(); ++q) {
        const auto &c = shape.catcat[q];
        kernels::Grid &g = b.joint[q];
        g.fit(p.distinct[c.s], p.distinct[c.g]);
        for (int64_t i = 0; i < n; ++i)
            if (p.codes[c.s][i] >= 0 && p.codes[c.g][i] >= 0) CHECK(g.add(p.codes[c.s][i], p.codes[c.g][i], 1));
    }
    return b;
}

// `p` counted by PartitionCounts in calls of the given numbers of rows.
std::string counted_block(const kernels::CountShape &shape, const PlainPartition &p, int64_t partition,
                          int64_t segment_rows, const std::vector<int64_t> &cut) {
    kernels::PartitionCounts counter(shape, partition, segment_rows);
    for (size_t v = 0; v < shape.value_cols.size(); ++v) {
        counter.counts().values[v].values.kind = kernels::ValueKind::integer;
        for (int32_t id = 0; id < p.distinct[v]; ++id) counter.counts().values[v].values.integer(id);
    }
    for (size_t s = 0; s < shape.sources.size(); ++s)
        for (int32_t k : p.category_of[s]) counter.list_value(s, k);
    int64_t at = 0;
    for (int64_t n : cut) {
        // the bucket columns as views of float32 with a validity bitmap, off by 3 bits
        std::vector<std::vector<float>> data(shape.buckets.size());
        std::vector<std::vector<uint8_t>> bits(shape.buckets.size());
        std::vector<kernels::NullableView> views;
        for (size_t j = 0; j < shape.buckets.size(); ++j) {
            bits[j].assign(static_cast<size_t>((n + 3) / 8 + 1), 0);
            for (int64_t i = 0; i < n; ++i) {
                const double v = p.buckets[j][at + i];
                data[j].push_back(std::isnan(v) ? 1.0f : static_cast<float>(v));
                if (!std::isnan(v)) bits[j][(i + 3) >> 3] |= static_cast<uint8_t>(1 << ((i + 3) & 7));
            }
            views.push_back({view_of(data[j], kernels::Kind::f32), bits[j].data(), 3});
        }
        std::vector<std::vector<int32_t>> codes;
        for (const auto &c : p.codes) codes.emplace_back(c.begin() + at, c.begin() + at + n);
        counter.add(views, codes, n);
        at += n;
    }
    return counter.finish();
}

void partition_counts() {
    // Two bucket columns (3 and 2 bound pairs), three value columns: the
    // first two sources of pairs with both bucket columns, two categorical pairs.
    kernels::CountShape shape;
    shape.buckets = {{0, 3}, {1, 2}};
    shape.value_cols = {2, 3, 4};
    shape.sources = {{0, 3}, {1, 2}};
    shape.targets = {{0}, {1}};
    shape.pairs = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    shape.catcat = {{0, 2}, {2, 1}};
    std::mt19937_64 rng(19);
    auto partition_of = [&](int64_t n, bool all_missing) {
        PlainPartition p;
        p.distinct = {5, 3, 40};
        p.category_of = {{2, -1, 0, 1, -1}, {-1, 1, 0}};
        const double pool[] = {0, 1, 2, 2.5, -0.5, -1, 3, 7, NaN};
        for (int j = 0; j < 2; ++j) {
            p.buckets.emplace_back();
            // the second column holds nothing in the first 9 rows
            for (int64_t i = 0; i < n; ++i)
                p.buckets[j].push_back(all_missing || (j == 1 && i < 9) ? NaN : pool[rng() % 9]);
        }
        for (int v = 0; v < 3; ++v) {
            p.codes.emplace_back();
            for (int64_t i = 0; i < n; ++i)
                p.codes[v].push_back(all_missing || rng() % 5 == 0 ? -1 : static_cast<int32_t>(rng() % p.distinct[v]));
        }
        return p;
    };
    struct Case {
        int64_t rows, segment_rows;
        std::vector<int64_t> cut;
        bool all_missing;
    };
    const std::vector<Case> cases = {
        {0, 7, {}, false},                        // no rows: an empty block
        {0, 7, {0, 0}, false},                    // calls of no rows
        {50, 7, {50}, false},                     // one call
        {50, 7, {3, 4, 0, 11, 20, 12}, false},    // segments crossing calls
        {50, 7, {7, 7, 7, 7, 7, 7, 8}, false},    // calls along segments
        {50, 1, {13, 37}, false},                 // a segment per row
        {50, 1000, {1, 49}, false},               // one segment
        {40, 6, {10, 30}, true},                  // every row missing
    };
    for (const Case &c : cases) {
        const PlainPartition p = partition_of(c.rows, c.all_missing);
        for (int64_t partition : {int64_t{0}, int64_t{3}}) {
            const std::string bytes = counted_block(shape, p, partition, c.segment_rows, c.cut);
            const bool same = bytes == plain_block(shape, p, partition, c.segment_rows).write(shape);
            CHECK(same);
            if (!same) std::printf("  %lld rows in segments of %lld\n", static_cast<long long>(c.rows),
                                   static_cast<long long>(c.segment_rows));
        }
    }

    // Bad calls are refused before anything is counted.
    const PlainPartition p = partition_of(10, false);
    auto refused = [&](auto &&call) {
        kernels::PartitionCounts counter(shape, 0, 7);
        for (size_t v = 0; v < 3; ++v) {
            counter.counts().values[v].values.kind = kernels::ValueKind::integer;
            for (int32_t id = 0; id < p.distinct[v]; ++id) counter.counts().values[v].values.integer(id);
        }
        for (size_t s = 0; s < 2; ++s)
            for (int32_t k : p.category_of[s]) counter.list_value(s, k);
        try {
            call(counter);
        } catch (const std::exception &) {
            return counter.counts().rows == 0;
        }
        return false;
    };
    std::vector<double> ten(10, 0.0);
    const kernels::NullableView view{view_of(ten, kernels::Kind::f64)};
    const std::vector<kernels::NullableView> views{view, view};
    CHECK(refused([&](auto &c) { c.add(views, p.codes, 11); }));                 // fewer values than rows
    CHECK(refused([&](auto &c) { c.add({view}, p.codes, 10); }));                // a bucket column short
    CHECK(refused([&](auto &c) { c.add(views, {p.codes[0], p.codes[1]}, 10); })); // a value column short
    CHECK(refused([&](auto &c) {
        auto codes = p.codes;
        codes[2][4] = 40;  // an id past the column's values
        c.add(views, codes, 10);
    }));
    CHECK(refused([&](auto &c) {
        c.counts().values[0].values.integer(5);  // a value not listed for its source
        c.add(views, p.codes, 10);
    }));
    CHECK(refused([&](auto &c) { c.list_value(1, 2); }));  // the source lists two categories
    bool bad_partition = false;
    try {
        kernels::PartitionCounts counter(shape, int64_t{1} << 22, 7);
    } catch (const std::out_of_range &) {
        bad_partition = true;
    }
    CHECK(bad_partition);
}

// ---------------------------------------------------------------- matrices

// The row loops against sorting each row, over one random matrix laid out as
// NumPy may hand it over: C order, Fortran order, every other column, rows
// reversed (negative stride) and off alignment.
struct Layout {
    const char *name;
    std::vector<char> bytes;
    kernels::MatrixView view;
};

std::vector<Layout> layouts(const std::vector<std::vector<double>> &m) {
    const int64_t rows = static_cast<int64_t>(m.size()), cols = static_cast<int64_t>(m[0].size());
    const int64_t d = sizeof(double);
    std::vector<Layout> out;
    auto make = [&](const char *name, size_t size, int64_t offset, int64_t first, int64_t rs, int64_t cs) {
        Layout l{name, std::vector<char>(size), {}};
        for (int64_t i = 0; i < rows; ++i)
            for (int64_t j = 0; j < cols; ++j)
                std::memcpy(l.bytes.data() + offset + first + i * rs + j * cs, &m[i][j], sizeof(double));
        out.push_back(std::move(l));
        out.back().view = {kernels::Kind::f64, out.back().bytes.data() + offset + first, rows, cols, rs, cs};
    };
    const size_t cells = static_cast<size_t>(rows * cols) * sizeof(double);
    make("C order", cells, 0, 0, cols * d, d);
    make("Fortran order", cells, 0, 0, d, rows * d);
    make("every other column", 2 * cells, 0, 0, 2 * cols * d, 2 * d);
    make("rows reversed", cells, 0, (rows - 1) * cols * d, -cols * d, d);
    make("off alignment", cells + 1, 1, 0, cols * d, d);
    return out;
}

void matrices() {
    std::mt19937_64 rng(11);
    const double pool[] = {0.0, 0.25, 0.5, 1.0, 1.0, 0.75, NaN, INFINITY, -INFINITY, -0.0};
    for (int cols : {1, 2, 3, 7}) {
        std::vector<std::vector<double>> m(60, std::vector<double>(cols));
        for (auto &row : m)
            for (double &v : row) v = pool[rng() % (rng() % 4 == 0 ? 10 : 6)];
        for (const Layout &l : layouts(m)) {
            bool within = true, whole = true, gaps = true, maxima = true, rows_read = true;
            std::vector<double> gap(m.size());
            kernels::top_two_gap(l.view, gap.data());
            for (size_t i = 0; i < m.size(); ++i) {
                std::vector<double> sorted = m[i];
                const bool nan = std::any_of(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); });
                std::sort(sorted.begin(), sorted.end());
                const double top = sorted.back();
                bool in_unit = !nan;
                for (double v : sorted) in_unit = in_unit && v >= 0.0 && v <= 1.0;
                kernels::MatrixView one = l.view;
                one.data += static_cast<int64_t>(i) * one.row_stride;
                one.rows = 1;
                within = within && kernels::all_within(one, 0.0, 1.0) == in_unit;
                whole = whole && in_unit;
                const double expected = nan ? NaN : cols == 1 ? top - -INFINITY : top - sorted[cols - 2];
                gaps = gaps && (std::isnan(expected) ? std::isnan(gap[i]) : gap[i] == expected);
                const int64_t count = std::count(m[i].begin(), m[i].end(), top);
                const int64_t at = std::find(m[i].begin(), m[i].end(), top) - m[i].begin();
                const int64_t unique = nan || count != 1 || top == -INFINITY ? -1 : at;
                maxima = maxima && kernels::unique_max_column(l.view, static_cast<int64_t>(i)) == unique;
                double sum = 0, plain = 0;
                kernels::for_each_double(l.view.row(static_cast<int64_t>(i)), [&](int64_t, double v) { sum += v; });
                for (double v : m[i]) plain += v;
                rows_read = rows_read && (sum == plain || (std::isnan(sum) && std::isnan(plain)));
            }
            CHECK(within && kernels::all_within(l.view, 0.0, 1.0) == whole);
            CHECK(gaps);
            CHECK(maxima);
            CHECK(rows_read);
            if (!(within && gaps && maxima && rows_read)) std::printf("  in layout %s, %d columns\n", l.name, cols);
        }
    }
    // Values in range pass, one NaN or one value just outside fails; an empty
    // matrix passes.
    std::vector<double> unit{0.0, 1.0, 0.5, -0.0};
    kernels::MatrixView v{kernels::Kind::f64, reinterpret_cast<const char *>(unit.data()), 2, 2, 16, 8};
    CHECK(kernels::all_within(v, 0.0, 1.0));
    unit[2] = NaN;
    CHECK(!kernels::all_within(v, 0.0, 1.0));
    unit[2] = 1.0000000000000002;
    CHECK(!kernels::all_within(v, 0.0, 1.0));
    CHECK(kernels::all_within({kernels::Kind::f64, nullptr, 0, 3, 24, 8}, 0.0, 1.0));
}

}  // namespace

int main() {
    column_reading();
    hash_index();
    pair_counts();
    ranges();
    interval_sets();
    nullable_views();
    value_ids();
    arrow_counts();
    arrow_layouts();
    count_blocks();
    count_block_limits();
    partition_counts();
    matrices();
    std::printf("kernels: %d checks, %d failed\n", checks, failures);
    return failures ? 1 : 0;
}
