// The block of counts of the batch learner's single pass, and its wire
// format: what one partition's rows reduce to, bounded by the model, and
// what blocks merge into.
//
//   kernels::CountShape shape;                 // what is counted, from the learner's plan
//   kernels::CountBlock block(shape);          // zeros
//   std::string bytes = block.write(shape);
//   kernels::CountBlock other(shape);
//   other.read(shape, bytes);                  // MalformedBlock unless `bytes` is a whole block of `shape`
//   block.merge(shape, other);                 // sums; orders by min and max
//
// Per bucket column the rows per bucket index; per categorical column its
// distinct values (ValuesByBits, numbered in order of first insertion) with
// their rows and the key of the last chunk holding each; per categorical x
// continuous pair the rows per (listed category, bucket) and the key of each
// category's first ranges; per categorical pair the rows per (source value,
// target value). Keys order chunks across partitions: (partition << 40) |
// position. A chunk is a run of rows whose order the counter keeps; how many
// rows it holds is its caller's (kernels::PartitionCounts).
//
// A block opens with the fingerprint of the shape it was counted for
// (CountShape::fingerprint: the shape's indices and sizes, and the key of the
// names and listed categories of the plan it was made from); a block of any
// other shape is refused (ForeignBlock).
//
// Counts travel as variable-length integers (zigzag, seven bits a byte), and
// a zero as a zero followed by the number of zeros after it: most cells of a
// block are empty, and a run of them takes two bytes. A categorical pair's
// grid is written so too, row by row over (source value, target value).
//
// Counts are rows: none is negative, and the counts of one column (or pair)
// add up to at most the block's rows. Reading refuses any other block, so
// merged sums (checked too) stay within int64.
//
// Reading checks every length against the bytes left before making room for
// it: a block never costs more memory than its own size says it holds (runs
// of zeros only fill arrays whose size the shape, or values already read,
// fixed). A pair's grid, read or merged, is dense only where at least a
// quarter of its cells hold a count, sparse otherwise, so that each grid
// takes memory in proportion to the cells it holds (each a byte of its own
// part of the block at least), never to the product of the value counts nor
// to the bytes of the other grids (kernels::Grid).
#pragma once

#include "counts.hpp"
#include "hash_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kernels {

constexpr uint32_t BLOCK_MAGIC = 0x33434d54;  // "TMC3"
constexpr int KEY_SHIFT = 40;                 // chunk and row positions of a partition stay below 2**40
constexpr int64_t NO_FIRST = INT64_MAX;
constexpr int64_t NO_LAST = -1;

// Whether bucket index `v` names one of a continuous column's `nb` bound
// pairs: int(v), which truncates toward zero, in [0, nb). Indices without a
// pair (the bucketizer's NaN bucket, say) count toward no range.
inline bool names_bound_pair(double v, int64_t nb) { return v > -1.0 && v < static_cast<double>(nb); }

// A block that is not a whole block of the shape it is read with.
struct MalformedBlock : std::runtime_error {
    MalformedBlock() : std::runtime_error("malformed compact counts") {}
};
[[noreturn]] inline void malformed_block() { throw MalformedBlock(); }
// A whole block of another shape (its fingerprint differs).
struct ForeignBlock : MalformedBlock {};

// A 64-bit fingerprint of bytes (FNV-1a, then mixed): short, not secret.
inline uint64_t fingerprint_of(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// What the block counts: plain indices and sizes (column names and listed
// categories stay with whoever made the plan).
struct CountShape {
    struct Bucket {
        int col;
        int64_t nb;  // bound pairs of its continuous column
    };
    struct Source {
        int value;           // index into value_cols
        int64_t categories;  // listed categories
    };
    struct Target {
        int bucket;  // index into buckets
    };
    struct Pair {
        int source, target;
    };
    struct CatCat {
        int s, g;  // indices into value_cols
    };
    std::vector<Bucket> buckets;
    std::vector<int> value_cols;  // column index of each categorical column read
    std::vector<Source> sources;
    std::vector<Target> targets;
    std::vector<Pair> pairs;  // sources x targets
    std::vector<CatCat> catcat;
    // Key of what the indices stand for (column names, listed categories),
    // from whoever made the plan.
    uint64_t plan_key = 0;

    // What a block of this shape carries to say what it counts.
    uint64_t fingerprint() const {
        std::string b;
        auto put64 = [&](int64_t v) { b.append(reinterpret_cast<const char *>(&v), sizeof v); };
        put64(static_cast<int64_t>(plan_key));
        put64(static_cast<int64_t>(buckets.size()));
        for (const Bucket &x : buckets) put64(x.col), put64(x.nb);
        put64(static_cast<int64_t>(value_cols.size()));
        for (int v : value_cols) put64(v);
        put64(static_cast<int64_t>(sources.size()));
        for (const Source &x : sources) put64(x.value), put64(x.categories);
        put64(static_cast<int64_t>(targets.size()));
        for (const Target &x : targets) put64(x.bucket);
        put64(static_cast<int64_t>(pairs.size()));
        for (const Pair &x : pairs) put64(x.source), put64(x.target);
        put64(static_cast<int64_t>(catcat.size()));
        for (const CatCat &x : catcat) put64(x.s), put64(x.g);
        return fingerprint_of(b);
    }
};

class BlockReader;

// ---- typed distinct values, numbered in order of first insertion

enum class ValueKind : uint8_t { none = 0, text = 1, integer = 2, real = 3, boolean = 4 };

// Equality by bits within the column's one kind, as distinct_by_bits keys a
// native column: texts by their bytes, integers and booleans by value_key of
// the integer, reals by value_key (0.0 and -0.0 one value).
class ValuesByBits {
public:
    ValueKind kind = ValueKind::none;

    int32_t size() const { return n_; }

    int32_t text(const char *p, size_t len) {
        auto it = text_ids_.find(std::string_view(p, len));
        if (it != text_ids_.end()) return it->second;
        texts_.emplace_back(p, len);
        text_ids_.emplace(std::string_view(texts_.back()), n_);
        return n_++;
    }
    int32_t integer(int64_t v) {
        bool inserted;
        int32_t id = ids_.insert(value_key(v), inserted);
        if (inserted) {
            ints_.push_back(v);
            ++n_;
        }
        return id;
    }
    int32_t real(double d) {
        if (d == 0.0) d = 0.0;
        bool inserted;
        int32_t id = ids_.insert(value_key(d), inserted);
        if (inserted) {
            reals_.push_back(d);
            ++n_;
        }
        return id;
    }
    // The id of value `i` of `other` (same kind), inserted when new.
    int32_t add_from(const ValuesByBits &other, int32_t i) {
        switch (other.kind) {
            case ValueKind::text: return text(other.texts_[i].data(), other.texts_[i].size());
            case ValueKind::real: return real(other.reals_[i]);
            default: return integer(other.ints_[i]);
        }
    }

    // Ids in ascending order of value.
    std::vector<int32_t> ascending() const {
        std::vector<int32_t> ids(n_);
        for (int32_t i = 0; i < n_; ++i) ids[i] = i;
        std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return less(a, b); });
        return ids;
    }
    bool less(int32_t a, int32_t b) const {
        switch (kind) {
            case ValueKind::text: return texts_[a] < texts_[b];  // UTF-8 byte order is code point order
            case ValueKind::real: return reals_[a] < reals_[b];
            default: return ints_[a] < ints_[b];
        }
    }

    // Key of value `i`: the integer itself, or a real's value_key.
    int64_t key_at(int32_t i) const {
        return kind == ValueKind::real ? static_cast<int64_t>(value_key(reals_[i])) : ints_[i];
    }
    const std::string &text_at(int32_t i) const { return texts_[i]; }
    int64_t int_at(int32_t i) const { return ints_[i]; }
    double real_at(int32_t i) const { return reals_[i]; }

    void write(std::string &out) const;
    void read(BlockReader &in);

private:
    int32_t n_ = 0;
    std::deque<std::string> texts_;  // stable addresses for the views below
    std::unordered_map<std::string_view, int32_t> text_ids_;
    std::vector<int64_t> ints_;  // integer and boolean (0, 1) values
    std::vector<double> reals_;
    HashIndex ids_;
};

// ---- byte block writing and bounds-checked reading

template <class T>
inline void put(std::string &out, T v) {
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}
template <class T>
inline void put_all(std::string &out, const std::vector<T> &v) {
    if (!v.empty()) out.append(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

inline void put_varint(std::string &out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
inline uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t unzigzag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

inline void put_count(std::string &out, int64_t v) { put_varint(out, zigzag(v)); }

// Counts, a run of zeros as a zero and the run's length less one.
inline void put_counts(std::string &out, const int64_t *v, size_t n) {
    for (size_t i = 0; i < n;) {
        if (v[i]) {
            put_count(out, v[i++]);
            continue;
        }
        size_t j = i + 1;
        while (j < n && !v[j]) ++j;
        put_varint(out, 0);
        put_varint(out, j - i - 1);
        i = j;
    }
}
inline void put_counts(std::string &out, const std::vector<int64_t> &v) { put_counts(out, v.data(), v.size()); }

// Counts that are rows of a block: none negative, together at most `rows`.
inline void check_rows(const int64_t *v, size_t n, int64_t rows) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        if (v[i] < 0 || __builtin_add_overflow(sum, v[i], &sum) || sum > rows) malformed_block();
}
inline void check_rows(const std::vector<int64_t> &v, int64_t rows) { check_rows(v.data(), v.size(), rows); }
// Keys of chunks, or the mark of none (`least`: NO_LAST or 0).
inline void check_keys(const std::vector<int64_t> &v, int64_t least) {
    for (int64_t k : v)
        if (k < least) malformed_block();
}
// into[i] += from[i], refused where a sum leaves int64.
inline void add_counts(std::vector<int64_t> &into, const std::vector<int64_t> &from) {
    bool overflow = false;
    for (size_t i = 0; i < into.size(); ++i) overflow |= __builtin_add_overflow(into[i], from[i], &into[i]);
    if (overflow) malformed_block();
}

class BlockReader {
public:
    BlockReader(const char *p, size_t n) : p_(p), end_(p + n) {}
    template <class T>
    T get() {
        T v;
        take(&v, sizeof v);
        return v;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (p_ == end_ || shift > 63) malformed_block();
            const uint8_t b = static_cast<uint8_t>(*p_++);
            if (shift == 63 && b > 1) malformed_block();
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    }
    int64_t count() { return unzigzag(varint()); }
    // Exactly `n` counts into `dst`, whose room the caller has made.
    void counts(int64_t *dst, size_t n) {
        for (size_t i = 0; i < n;) {
            const uint64_t v = varint();
            if (v) {
                dst[i++] = unzigzag(v);
                continue;
            }
            const uint64_t more = varint();
            if (more >= n - i) malformed_block();
            std::fill(dst + i, dst + i + 1 + more, int64_t{0});
            i += 1 + more;
        }
    }
    void counts(std::vector<int64_t> &v) { counts(v.data(), v.size()); }
    // How many of the next `total` counts are not zero, read ahead (the
    // reader stays where it is).
    uint64_t nonzero_ahead(uint64_t total) const {
        BlockReader in = *this;
        uint64_t held = 0;
        for (uint64_t i = 0; i < total;) {
            if (in.varint()) {
                ++held, ++i;
                continue;
            }
            const uint64_t more = in.varint();
            if (more >= total - i) malformed_block();
            i += 1 + more;
        }
        return held;
    }
    std::string_view bytes(size_t n) {
        if (n > static_cast<size_t>(end_ - p_)) malformed_block();
        std::string_view s(p_, n);
        p_ += n;
        return s;
    }
    bool done() const { return p_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }

private:
    void take(void *dst, size_t n) {
        if (n > static_cast<size_t>(end_ - p_)) malformed_block();
        std::memcpy(dst, p_, n);
        p_ += n;
    }
    const char *p_, *end_;
};

inline void ValuesByBits::write(std::string &out) const {
    put<uint8_t>(out, static_cast<uint8_t>(kind));
    put<int32_t>(out, n_);
    switch (kind) {
        case ValueKind::text:
            for (const std::string &s : texts_) {
                put<uint32_t>(out, static_cast<uint32_t>(s.size()));
                out.append(s);
            }
            break;
        case ValueKind::real: put_all(out, reals_); break;
        default: put_all(out, ints_);
    }
}

inline void ValuesByBits::read(BlockReader &in) {
    const uint8_t k = in.get<uint8_t>();
    if (k > static_cast<uint8_t>(ValueKind::boolean)) malformed_block();
    kind = static_cast<ValueKind>(k);
    const int32_t n = in.get<int32_t>();
    if (n < 0 || (kind == ValueKind::none && n)) malformed_block();
    // Every value takes at least 4 bytes of the block (a text's length).
    if (static_cast<size_t>(n) > in.remaining() / 4) malformed_block();
    for (int32_t i = 0; i < n; ++i) {
        int32_t id = -1;
        switch (kind) {
            case ValueKind::text: {
                std::string_view s = in.bytes(in.get<uint32_t>());
                id = text(s.data(), s.size());
                break;
            }
            case ValueKind::real: id = real(in.get<double>()); break;
            default: id = integer(in.get<int64_t>());
        }
        if (id != i) malformed_block();  // distinct values only
    }
}

struct ValueCounts {
    ValuesByBits values;
    std::vector<int64_t> count;  // rows holding each value
    std::vector<int64_t> last;   // key of the last chunk holding it
};

struct CountBlock {
    int64_t rows = 0;
    std::vector<std::vector<int64_t>> bucket;  // per bucket column: rows per bucket index
    // Per bucket column: (partition << 1) | whether the first chunk of the first
    // non-empty partition has a bucket index; NO_FIRST without rows.
    std::vector<int64_t> first_chunk;
    std::vector<ValueCounts> values;             // per categorical column read
    std::vector<std::vector<int64_t>> cells;     // per pair: rows per (category, bucket)
    std::vector<std::vector<int64_t>> first;     // per pair: key of each category's first ranges
    std::vector<Grid> joint;                     // per categorical pair: rows per (value, value)

    explicit CountBlock(const CountShape &plan) {
        for (const CountShape::Bucket &b : plan.buckets) bucket.emplace_back(b.nb, 0);
        first_chunk.assign(plan.buckets.size(), NO_FIRST);
        values.resize(plan.value_cols.size());
        for (const CountShape::Pair &p : plan.pairs) {
            const size_t ncat = static_cast<size_t>(plan.sources[p.source].categories);
            cells.emplace_back(ncat * plan.buckets[plan.targets[p.target].bucket].nb, 0);
            first.emplace_back(ncat, NO_FIRST);
        }
        joint.resize(plan.catcat.size());
    }

    void fit_values(int v) {
        ValueCounts &vc = values[v];
        vc.count.resize(vc.values.size(), 0);
        vc.last.resize(vc.values.size(), NO_LAST);
    }

    std::string write(const CountShape &plan) {
        std::string out;
        put<uint32_t>(out, BLOCK_MAGIC);
        put<uint64_t>(out, plan.fingerprint());
        put_count(out, rows);
        for (size_t j = 0; j < bucket.size(); ++j) {
            put_counts(out, bucket[j]);
            put_count(out, first_chunk[j]);
        }
        for (size_t v = 0; v < values.size(); ++v) {
            fit_values(static_cast<int>(v));
            values[v].values.write(out);
            put_counts(out, values[v].count);
            put_counts(out, values[v].last);
        }
        for (size_t p = 0; p < cells.size(); ++p) {
            put_counts(out, cells[p]);
            put_counts(out, first[p]);
        }
        for (size_t q = 0; q < joint.size(); ++q) {
            const CountShape::CatCat &c = plan.catcat[q];
            Grid &g = joint[q];
            const int32_t r = values[c.s].values.size(), n = values[c.g].values.size();
            g.fit(r, n);
            // The r x n cells row by row, as put_counts writes them: a count,
            // or a zero and the number of zeros after it.
            uint64_t next = 0;  // the cell after the last one written
            auto zeros_to = [&](uint64_t cell) {
                if (cell > next) {
                    put_varint(out, 0);
                    put_varint(out, cell - next - 1);
                }
            };
            g.for_each([&](int32_t a, int32_t b, int64_t v) {
                const uint64_t cell = static_cast<uint64_t>(a) * static_cast<uint64_t>(n) + static_cast<uint64_t>(b);
                zeros_to(cell);
                put_count(out, v);
                next = cell + 1;
            });
            zeros_to(static_cast<uint64_t>(r) * static_cast<uint64_t>(n));
        }
        return out;
    }

    void read(const CountShape &plan, std::string_view blob) {
        BlockReader in(blob.data(), blob.size());
        if (in.get<uint32_t>() != BLOCK_MAGIC) malformed_block();
        if (in.get<uint64_t>() != plan.fingerprint()) throw ForeignBlock();
        rows = in.count();
        if (rows < 0) malformed_block();
        for (size_t j = 0; j < bucket.size(); ++j) {
            in.counts(bucket[j]);
            check_rows(bucket[j], rows);
            first_chunk[j] = in.count();
            if (first_chunk[j] < 0) malformed_block();
        }
        for (size_t v = 0; v < values.size(); ++v) {
            ValueCounts &vc = values[v];
            vc.values.read(in);  // its values took at least 4 bytes each
            vc.count.resize(vc.values.size());
            vc.last.resize(vc.values.size());
            in.counts(vc.count);
            check_rows(vc.count, rows);
            in.counts(vc.last);
            check_keys(vc.last, NO_LAST);
        }
        for (size_t p = 0; p < cells.size(); ++p) {
            in.counts(cells[p]);
            check_rows(cells[p], rows);
            in.counts(first[p]);
            check_keys(first[p], 0);
        }
        for (size_t q = 0; q < joint.size(); ++q) {
            const CountShape::CatCat &c = plan.catcat[q];
            const int32_t r = values[c.s].values.size(), n = values[c.g].values.size();
            if (r && n && (values[c.s].values.kind == ValueKind::none || values[c.g].values.kind == ValueKind::none))
                malformed_block();
            // A table of r x n cells only where a quarter of them at least
            // hold a count (each a byte of this grid's own part of the block
            // at least), as a merge keeps it; the cells that hold a count otherwise.
            const uint64_t total = static_cast<uint64_t>(r) * static_cast<uint64_t>(n);
            const uint64_t held = in.nonzero_ahead(total);
            Grid &g = joint[q];
            g.fit(r, n, static_cast<int64_t>(std::min<uint64_t>(total <= 4 * held ? total : 0, Grid::DENSE_CELLS)));
            int64_t sum = 0;
            int64_t *cells = g.dense() ? g.cells() : nullptr;
            const size_t stride = static_cast<size_t>(g.stride());
            int32_t a = 0, b = 0;  // the cell i, row by row
            for (uint64_t i = 0; i < total;) {
                const uint64_t v = in.varint();
                if (v) {
                    const int64_t k = unzigzag(v);
                    if (k < 0 || __builtin_add_overflow(sum, k, &sum) || sum > rows) malformed_block();
                    if (cells)
                        cells[static_cast<size_t>(a) * stride + b] = k;
                    else
                        (void)g.add(a, b, k);
                    ++i;
                    if (++b == n) b = 0, ++a;
                    continue;
                }
                const uint64_t more = in.varint();
                if (more >= total - i) malformed_block();
                i += 1 + more;
                a = static_cast<int32_t>(i / static_cast<uint64_t>(n));
                b = static_cast<int32_t>(i % static_cast<uint64_t>(n));
            }
        }
        if (!in.done()) malformed_block();
    }

    // Adds `part` (counts of other rows) into these.
    // MalformedBlock where a sum leaves int64 (blocks read are within their
    // rows, so only their rows can).
    void merge(const CountShape &plan, const CountBlock &part) {
        if (__builtin_add_overflow(rows, part.rows, &rows)) malformed_block();
        for (size_t j = 0; j < bucket.size(); ++j) {
            add_counts(bucket[j], part.bucket[j]);
            first_chunk[j] = std::min(first_chunk[j], part.first_chunk[j]);
        }
        std::vector<std::vector<int32_t>> remap(values.size());
        for (size_t v = 0; v < values.size(); ++v) {
            ValueCounts &into = values[v];
            const ValueCounts &from = part.values[v];
            // A column's kind holds without values too (a block reads back as itself).
            if (into.values.size() == 0 && from.values.kind != ValueKind::none) into.values.kind = from.values.kind;
            if (from.values.size() == 0) continue;
            if (into.values.kind != from.values.kind) malformed_block();
            remap[v].resize(from.values.size());
            for (int32_t i = 0; i < from.values.size(); ++i) remap[v][i] = into.values.add_from(from.values, i);
            fit_values(static_cast<int>(v));
            for (int32_t i = 0; i < from.values.size(); ++i) {
                int64_t &n = into.count[remap[v][i]];
                if (__builtin_add_overflow(n, from.count[i], &n)) malformed_block();
                into.last[remap[v][i]] = std::max(into.last[remap[v][i]], from.last[i]);
            }
        }
        for (size_t p = 0; p < cells.size(); ++p) {
            add_counts(cells[p], part.cells[p]);
            for (size_t i = 0; i < first[p].size(); ++i) first[p][i] = std::min(first[p][i], part.first[p][i]);
        }
        for (size_t q = 0; q < joint.size(); ++q) {
            const CountShape::CatCat &c = plan.catcat[q];
            const Grid &from = part.joint[q];
            Grid &into = joint[q];
            // Where the grid grows: dense only while a quarter of the table at
            // least holds counts.
            const int32_t r = values[c.s].values.size(), n = values[c.g].values.size();
            if (r > into.rows || n > into.cols) into.fit(r, n, 4 * (into.nonzero() + from.nonzero()));
            bool fits = true;
            from.for_each([&](int32_t a, int32_t b, int64_t n) { fits = into.add(remap[c.s][a], remap[c.g][b], n) && fits; });
            if (!fits) malformed_block();
        }
    }
};


}  // namespace kernels
