#include "app/mail/send_failure.h"

namespace novatrio::email_service {

namespace net = platform::net;

namespace {

std::string quoted(const std::string& s) { return "«" + s + "»"; }

std::string sentence(const net::SmtpError& e, const net::SmtpOptions& o, const std::string& from) {
  using F = net::SmtpFailure;
  const std::string server = "Il server di posta " + quoted(o.host);
  switch (e.kind()) {
    case F::Authentication:
      return server + " ha rifiutato l'accesso: verifica nome utente e password nelle impostazioni.";
    case F::AuthNotOffered:
      return server +
             " non offre l'accesso con nome utente e password: verifica porta e protezione della connessione "
             "(spesso l'accesso è possibile solo con STARTTLS o SSL/TLS).";
    case F::ConnectionRefused:
      return server + " non è raggiungibile sulla porta " + std::to_string(o.port) +
             ": verifica indirizzo e porta nelle impostazioni.";
    case F::NameNotFound:
      return "Il nome del server di posta " + quoted(o.host) +
             " non è stato trovato: verifica l'indirizzo nelle impostazioni e la connessione alla rete.";
    case F::Tls:
      return "La connessione protetta con il server di posta " + quoted(o.host) +
             " non è riuscita: verifica la porta e il tipo di protezione (STARTTLS o SSL/TLS) nelle impostazioni.";
    case F::Certificate:
      return "Il certificato del server di posta " + quoted(o.host) +
             " non è valido o è intestato a un altro nome: la connessione è stata interrotta. Verifica l'indirizzo "
             "del server nelle impostazioni.";
    case F::TlsNotOffered:
      return server + " non offre la connessione protetta STARTTLS richiesta nelle impostazioni.";
    case F::Timeout:
      return server + " non ha risposto entro " + std::to_string(o.timeout_seconds) +
             " secondi: riprova più tardi o verifica le impostazioni.";
    case F::SenderRefused:
      return server + " ha rifiutato il mittente " + quoted(from) +
             ": verifica che il mittente sia un indirizzo dell'account configurato.";
    case F::RecipientsRefused:
      return server + " ha rifiutato il destinatario: verifica l'indirizzo.";
    case F::MessageRefused:
      return server + " ha rifiutato il messaggio.";
    case F::ConnectionClosed:
      return server + " ha chiuso la connessione prima che il messaggio fosse consegnato: riprova più tardi.";
    case F::Protocol:
      return server + " ha dato una risposta inattesa: il messaggio non è stato consegnato.";
    case F::InvalidPort:
      return "La porta del server di posta deve essere un numero tra 1 e 65535: correggila nelle impostazioni.";
    case F::InvalidSender:
      return "L'indirizzo del mittente " + quoted(e.what()) + " non è valido: nessun messaggio è stato inviato.";
    case F::InvalidRecipient:
      return "L'indirizzo del destinatario " + quoted(e.what()) + " non è valido: nessun messaggio è stato inviato.";
    case F::Transport:
      break;
  }
  return "Il collegamento con il server di posta non è riuscito: il messaggio non è stato inviato.";
}

}  // namespace

std::string reply_line(const net::SmtpReply& reply) {
  if (reply.code == 0) return {};
  std::string line = "Risposta del server: " + std::to_string(reply.code);
  if (!reply.text.empty()) line += " " + reply.text;
  return line;
}

EmailSendError send_failure(const net::SmtpError& error, const net::SmtpOptions& options, const std::string& from) {
  return EmailSendError(sentence(error, options, from), reply_line(error.reply()));
}

}  // namespace novatrio::email_service
