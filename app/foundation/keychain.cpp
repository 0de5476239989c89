#include "foundation/keychain.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;

const QString kSessionAccount = QStringLiteral("tech-session");
const QString kRelayKeyAccount = QStringLiteral("relay-access-key");
// Calls waiting for a hung keyring; past this many, new ones are refused as if the keyring were locked.
constexpr size_t kMaxQueued = 1024;

std::atomic<std::chrono::milliseconds::rep> replyBoundMs{2000};

QString machineAccount(const QString& machineID) {
  return QStringLiteral("machine-") + machineID;
}

std::mutex storeMutex;
std::shared_ptr<SecretStore>& installedStore() {
  static std::shared_ptr<SecretStore> store;
  return store;
}

// Hands results from the worker to the main thread. The receiver lives on the main thread; once the
// application is gone results are dropped instead of being posted to a dead object.
class MainThread {
 public:
  // Called on the main thread, before any result can be posted.
  static QObject* receiver() {
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr && QCoreApplication::instance() != nullptr) {
      receiver_ = new QObject(QCoreApplication::instance());
      QObject::connect(receiver_, &QObject::destroyed, [] {
        std::lock_guard inner(mutex_);
        receiver_ = nullptr;
      });
    }
    return receiver_;
  }

  static void post(std::function<void()> work) {
    // Posting never blocks; the lock only keeps the receiver alive while the event is queued.
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) return;
    QMetaObject::invokeMethod(receiver_, std::move(work), Qt::QueuedConnection);
  }

 private:
  static inline std::mutex mutex_;
  static inline QObject* receiver_ = nullptr;
};

struct Job {
  enum class Kind { read, save, remove };
  Kind kind;
  std::shared_ptr<SecretStore> store;
  QString account;
  QString value;
  // Reads and saves that have not started by then are given up.
  SteadyClock::time_point deadline;
  // Runs on the worker with the outcome: the text read (reads), whether the write took (writes).
  std::function<void(std::optional<QString>, bool)> finished;
};

// One thread, one queue: the keyring sees the calls in the order they were made.
class Worker {
 public:
  // Never destroyed: a thread stuck in a hung keyring must not meet destroyed state at exit.
  static Worker& instance() {
    static Worker* worker = new Worker;
    return *worker;
  }

  bool enqueue(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) return false;
      queue_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_one();
    return true;
  }

  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      run(job);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  static void run(const Job& job) {
    const bool late = SteadyClock::now() > job.deadline;
    switch (job.kind) {
      case Job::Kind::read: {
        std::optional<QString> value;
        if (!late) value = job.store->read(job.account);
        job.finished(std::move(value), false);
        break;
      }
      case Job::Kind::save:
        job.finished(std::nullopt, !late && job.store->save(job.account, job.value));
        break;
      case Job::Kind::remove:
        job.finished(std::nullopt, job.store->remove(job.account));
        break;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  bool busy_ = false;
  std::thread thread_;
};

SteadyClock::time_point deadlineFromNow() {
  return SteadyClock::now() + Keychain::replyBound();
}

void readAccount(const QString& account, QObject* context, Keychain::Reply reply) {
  QObject* receiver = MainThread::receiver();
  if (context == nullptr) context = receiver;
  if (context == nullptr || !reply) return;
  // The reply is given once: by the keyring's answer or by the bound, whichever comes first.
  auto answered = std::make_shared<bool>(false);
  QPointer<QObject> guard(context);
  auto give = [answered, guard, reply](const std::optional<QString>& value) {
    if (*answered || guard.isNull()) return;
    *answered = true;
    reply(value);
  };
  static const std::optional<QString> nothing;
  QTimer::singleShot(Keychain::replyBound(), context, [give] { give(nothing); });
  Job job{Job::Kind::read,
          Keychain::store(),
          account,
          {},
          deadlineFromNow(),
          [give](std::optional<QString> value, bool) {
            MainThread::post([give, value = std::move(value)] { give(value); });
          }};
  if (!Worker::instance().enqueue(std::move(job))) give(nothing);
}

void write(Job::Kind kind, const QString& account, const QString& value, QObject* context,
           Keychain::Done done) {
  QObject* receiver = MainThread::receiver();
  if (context == nullptr) context = receiver;
  QPointer<QObject> guard(context);
  auto report = [guard, done](bool ok) {
    if (done && !guard.isNull()) done(ok);
  };
  Job job{
      kind, Keychain::store(), account, value, deadlineFromNow(), [report](std::optional<QString>, bool ok) {
        MainThread::post([report, ok] { report(ok); });
      }};
  if (!Worker::instance().enqueue(std::move(job))) report(false);
}

void saveNonEmpty(const QString& account, const QString& value, QObject* context = nullptr,
                  Keychain::Done done = {}) {
  // Saving empty text keeps whatever is stored: clearing is always an explicit delete.
  if (value.isEmpty()) return;
  write(Job::Kind::save, account, value, context, std::move(done));
}

void removeAccount(const QString& account, QObject* context = nullptr, Keychain::Done done = {}) {
  write(Job::Kind::remove, account, QString(), context, std::move(done));
}

}  // namespace

std::shared_ptr<SecretStore> Keychain::store() {
  std::lock_guard lock(storeMutex);
  auto& store = installedStore();
  if (!store) store = makeSecretServiceStore(QString::fromLatin1(service));
  return store;
}

void Keychain::setStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(storeMutex);
  installedStore() = std::move(store);
}

std::chrono::milliseconds Keychain::replyBound() {
  return std::chrono::milliseconds(replyBoundMs.load());
}

void Keychain::setReplyBound(std::chrono::milliseconds bound) {
  replyBoundMs.store(bound.count());
}

bool Keychain::drain(std::chrono::milliseconds limit) {
  return Worker::instance().drain(limit);
}

void Keychain::readSession(QObject* context, Reply reply) {
  readAccount(kSessionAccount, context, std::move(reply));
}
void Keychain::saveSession(const QString& token, QObject* context, Done done) {
  saveNonEmpty(kSessionAccount, token, context, std::move(done));
}
void Keychain::deleteSession(QObject* context, Done done) {
  removeAccount(kSessionAccount, context, std::move(done));
}

void Keychain::machineCode(const QString& machineID, QObject* context, Reply reply) {
  readAccount(machineAccount(machineID), context, std::move(reply));
}
void Keychain::saveMachineCode(const QString& machineID, const QString& code) {
  saveNonEmpty(machineAccount(machineID), code);
}
void Keychain::deleteMachineCode(const QString& machineID) {
  removeAccount(machineAccount(machineID));
}

void Keychain::read(QObject* context, Reply reply) {
  readAccount(kRelayKeyAccount, context, std::move(reply));
}
void Keychain::save(const QString& key) {
  saveNonEmpty(kRelayKeyAccount, key);
}
void Keychain::remove() {
  removeAccount(kRelayKeyAccount);
}
