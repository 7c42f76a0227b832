// The broken-lock rule of AppState's database guard.
#include "ml-desktop/commands/app_state.h"

#include <exception>

namespace ml::desktop {

AppState::DbGuard::DbGuard(AppState& state)
    : state_(state), lock_(state.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {}

AppState::DbGuard::~DbGuard() {
  // More exceptions in flight than when the lock was taken means the command
  // holding it is being torn down by a fault. The mark is set before lock_ is
  // released (members are destroyed after this body).
  if (std::uncaught_exceptions() > uncaught_at_entry_) state_.broken_ = true;
}

}  // namespace ml::desktop
