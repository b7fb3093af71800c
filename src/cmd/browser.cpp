/*
 * Holds one process-wide browser opener, initially base::browser::Open, returned by reference.
 */
#include "cmd/browser.h"

#include "base/browser.h"

namespace talmo::cmd {

BrowserOpener& openBrowser() {
  static BrowserOpener opener = base::browser::Open;
  return opener;
}

}  // namespace talmo::cmd
