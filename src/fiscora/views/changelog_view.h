#pragma once
// The What's-new window: the highlighted features of a release as cards in
// their order, then the other changes grouped by feature. Fixed Spanish texts.
#include <string>
#include <vector>

#include <QWidget>

#include "fiscora/utils/json_text.h"
#include "fiscora/views/base_geometry_mixin.h"

namespace fiscora {

class Session;
class TranslationsModel;

struct ChangelogFeature {
    std::string title;
    std::string description;
    Json index;
};
struct ChangelogChange {
    std::string feature;
    std::string description;
};
struct ChangelogGroup {
    std::string feature;  // empty: the changes without feature
    std::vector<std::string> descriptions;
};
struct ChangelogSplit {
    std::vector<ChangelogFeature> features;  // sorted by order number
    std::vector<ChangelogChange> changes;
};

// `change_log` that is not a list counts as empty.
ChangelogSplit split_change_log(const Json& change_log);
// Groups in order of first occurrence; "No hay cambios..." when there is none.
std::vector<ChangelogGroup> group_changes(const std::vector<ChangelogChange>& changes);

class ChangelogView : public QWidget, public BaseGeometryMixin {
    Q_OBJECT
public:
    ChangelogView(QWidget* parent, Session& session, const TranslationsModel& texts, const std::string& new_version,
                  const Json& change_log, const std::string& release_type);

    const std::string& new_version() const { return new_version_; }
    const std::string& release_type() const { return release_type_; }
    const ChangelogSplit& split() const { return split_; }

private:
    std::string new_version_;
    std::string release_type_;
    ChangelogSplit split_;
};

}  // namespace fiscora
