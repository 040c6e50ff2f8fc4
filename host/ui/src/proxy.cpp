/*
 * Forwards posts to the backend's target; a default-made proxy returns false.
 */
#include "veltrani/ui/ui.hpp"

namespace veltrani::ui {

bool Proxy::post(std::unique_ptr<Posted> event) const {
    if (!target_) return false;
    return target_->post(std::move(event));
}

}  // namespace veltrani::ui
