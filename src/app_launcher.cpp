// The program's entry: reads the listening address, assembles the
// application and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/core/app.h"
#include "app/core/jobs.h"
#include "app/office/office.h"
#include "app/backup/backup_live.h"
#include "app/core/config/error.h"
#include "app/core/config/security.h"
#include "app/core/config/startup.h"
#include "app/network/network_settings.h"
#include "platform/web/descriptors.h"
#include "platform/web/server.h"

int main() {
  using namespace novatrio;
  try {
    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    config::StartupConfig cfg = recover_and_load_startup_config();
    const config::LauncherSettings& launcher = cfg.launcher;
    const config::AppSettings& settings = cfg.settings;

    platform::web::Router router;
    auto app = build_application(router, settings, cfg.db_path);

    // Connections are bounded by the server itself; the default soft limit
    // on open files (1024) would bound them lower still.
    platform::web::raise_open_files_limit();
    platform::web::ServerOptions options;
    options.host = launcher.host;
    options.port = static_cast<unsigned short>(launcher.port);
    options.session_key = settings.security.session_secret_key;
    platform::web::Server server(router, options);
    set_network_presence({true, launcher.host, launcher.port});  // a real start: a server announces itself
    run_startup_event(*app);
    server.start();
    open_home_in_browser(*app);
    std::cout << "Novatrio in ascolto su http://" << launcher.host << ":" << server.port() << std::endl;
    // Last, so a newcomer finds it under everything else start-up printed.
    config::print_first_sign_in(cfg.installation.security);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Requests in progress finish and are answered (an import that commits
    // takes its time); a second signal ends the process at once.
    std::thread([&stop_signals] {
      int again = 0;
      sigwait(&stop_signals, &again);
      std::cerr << "Arresto immediato" << std::endl;
      std::_Exit(1);
    }).detach();
    std::cout << "Arresto in corso: le richieste già avviate vengono portate a termine" << std::endl;
    server.stop();
    // Jobs get the same grace as requests; what still runs past it is cut
    // short (a transaction not committed is rolled back at the next start).
    if (!jobs::of(*app).drain(options.long_work_grace)) {
      std::cerr << "Arresto: operazioni ancora in corso interrotte" << std::endl;
      std::_Exit(1);
    }
    return 0;
  } catch (const config::ConfigError& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const BackupError& e) {
    std::cerr << "[Novatrio] " << e.what() << " Avvio interrotto." << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Avvio non riuscito: " << e.what() << std::endl;
    return 1;
  }
}
