// Which listed category each value of a categorical column is, for every
// reader of the compact pass (arrow.cpp reads Spark's Arrow batches).
//
// A reader numbers a column's values into the block by the rules of
// kernels/value_ids.hpp; then, per source of pairs on that column, the
// listing tells the counter the source's category of each new value id:
//
//   CategoryListing listing(plan);                       // one per partition, beside its PartitionCounts
//   ... values of value column v numbered into counter.counts().values[v].values ...
//   listing.list_new_values(counter, v);
//
// A listed category matches a value the way the records match it: a text by
// its text (a category that is not a str, or that no UTF-8 text equals,
// matches none), a number by compact::numeric_equality_key (1, 1.0, True
// and np.int64(1) are one value; a NaN is no value, as the records drop it).
// Where a source lists one value twice, its first listing wins.
#pragma once

#include "compact.hpp"
#include "plan.hpp"

#include <kernels/partition_counts.hpp>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brennix::compact {

class CategoryListing {
public:
    explicit CategoryListing(const Plan &plan) : plan_(plan) {
        sources_of_value_.resize(plan.value_cols.size());
        for (size_t s = 0; s < plan.sources.size(); ++s) sources_of_value_[plan.sources[s].value].push_back(s);
        category_keys_.resize(plan.sources.size());
    }

    // After value column `v`'s values were numbered: every source on it lists
    // the value ids it has not listed yet.
    void list_new_values(kernels::PartitionCounts &counter, size_t v) {
        for (size_t s : sources_of_value_[v]) list_values(counter, s);
    }

private:
    // Source `s`'s category position of each new value id of its column (-1:
    // not listed), from the source's own snapshot of its categories.
    void list_values(kernels::PartitionCounts &counter, size_t s) {
        const ValuesByBits &values = counter.counts().values[plan_.sources[s].value].values;
        if (!category_keys_[s]) {
            // Listed categories by their key in the column's kind; the first listing wins.
            category_keys_[s].emplace();
            const py::tuple &cats = plan_.sources[s].categories;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(cats.ptr()); ++k) {
                py::handle c = PyTuple_GET_ITEM(cats.ptr(), k);
                if (values.kind == VKind::text) {
                    if (!PyUnicode_Check(c.ptr())) continue;
                    Py_ssize_t len;
                    const char *p = PyUnicode_AsUTF8AndSize(c.ptr(), &len);
                    if (!p) {
                        // A lone surrogate: no text of an Arrow batch (UTF-8) equals it.
                        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
                        PyErr_Clear();
                        continue;
                    }
                    text_categories_.emplace_back(p, static_cast<size_t>(len));
                    category_keys_[s]->texts.emplace(text_categories_.back(), static_cast<int32_t>(k));
                } else if (auto key = numeric_equality_key(values, c)) {
                    category_keys_[s]->numbers.emplace(*key, static_cast<int32_t>(k));
                }
            }
        }
        const auto &keys = *category_keys_[s];
        for (int32_t id = static_cast<int32_t>(counter.listed(s)); id < values.size(); ++id) {
            int32_t k = -1;
            if (values.kind == VKind::text) {
                auto it = keys.texts.find(values.text_at(id));
                if (it != keys.texts.end()) k = it->second;
            } else {
                auto it = keys.numbers.find(values.key_at(id));
                if (it != keys.numbers.end()) k = it->second;
            }
            counter.list_value(s, k);
        }
    }

    struct CategoryKeys {
        std::unordered_map<std::string_view, int32_t> texts;  // emplace keeps the first listing
        std::unordered_map<int64_t, int32_t> numbers;
    };

    const Plan &plan_;
    std::vector<std::vector<size_t>> sources_of_value_;
    std::vector<std::optional<CategoryKeys>> category_keys_;
    std::deque<std::string> text_categories_;
};

}  // namespace brennix::compact
