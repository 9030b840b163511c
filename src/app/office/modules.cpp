// The module list: what each part of the office system brings, in mount order.
#include "app/accounting/module.h"
#include "app/api/module.h"
#include "app/backup/module.h"
#include "app/calculators/module.h"
#include "app/calendar/module.h"
#include "app/chat/module.h"
#include "app/office/office.h"
#include "app/einvoice/module.h"
#include "app/mail/module.h"
#include "app/network/module.h"
#include "app/registry/module.h"
#include "app/templates/module.h"

namespace novatrio {

const std::vector<Module>& modules() {
  static const std::vector<Module> list = {
      core_module(),
      // The automatic backup at start-up, /tools/* and the Backup page.
      backup_module(),
      registry_module(),
      mail_module(),
      calendar_module(),
      accounting_module(),
      einvoice_module(),
      templates_module(),
      calculators_module(),
      chat_module(),
      api_module(),
      network_module(),
  };
  return list;
}

}  // namespace novatrio
