// Sorting the rows behind a table model: the order a header click asks for, and re-sorting without
// losing the view's place.
#pragma once

#include <QAbstractItemModel>
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace telvaro::contacts {

// A header click: the sorted column again turns the order round, another column sorts ascending.
inline void ChooseSort(int clicked, int& column, bool& descending) {
    if (clicked == column) {
        descending = !descending;
    } else {
        column = clicked;
        descending = false;
    }
}

// Stable-sorts `rows` (the list `model` shows) by `less` and moves the model's persistent indexes
// along with their rows, so a view's selection and current row stay on the same entries.
// `Model` names this function a friend: changePersistentIndexList is protected.
template <typename Model, typename Row, typename Less>
void SortRows(Model& model, std::vector<Row>& rows, Less less) {
    emit model.layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = model.persistentIndexList();

    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return less(rows[a], rows[b]); });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    std::vector<int> where(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        where[order[i]] = static_cast<int>(i);
        sorted.push_back(std::move(rows[order[i]]));
    }
    rows = std::move(sorted);

    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& i : before) after.append(model.index(where[i.row()], i.column()));
    model.changePersistentIndexList(before, after);
    emit model.layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace telvaro::contacts
