// A server with one small JSON route and a static folder, for wrk.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/web/server.h"

int main(int argc, char** argv) {
  namespace web = platform::web;
  if (argc < 3) {
    std::cerr << "uso: web_server PORTA CARTELLA_STATICA [THREAD]\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  web::Router router;
  router.get("/api/ping", [](web::Request&) {
    return web::Response::json({{"status", "ok"}, {"versione", "0.1.0"}, {"utenti", 12}});
  });
  router.static_files("/static", argv[2]);
  web::ServerOptions o;
  o.port = static_cast<unsigned short>(std::atoi(argv[1]));
  o.threads = argc > 3 ? std::atoi(argv[3]) : 0;
  o.access_log = false;
  web::Server server(router, o);
  server.start();
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
}
