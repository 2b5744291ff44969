#pragma once
// The background work of one open project (registry reconciliations, tree
// jobs): handed to the program's task runtime, counted, and stopped with the
// project. Once stopped no task starts; a task handed over earlier but not
// yet started is skipped when its turn comes, so nothing it would touch is
// used after `stop`. Thread-safe; `spawn` never runs the task inline.
//
// `join` waits for the tasks that have started, except the calling task
// itself (a task may stop and join its own group); never call `wait_idle`
// from one of the group's tasks.

#include <functional>
#include <memory>

namespace tw2::projects {

class ProjectTasks {
 public:
  // Runs work elsewhere; null: each task on a thread of its own.
  using Executor = std::function<void(std::function<void()>)>;

  static std::shared_ptr<ProjectTasks> create(Executor executor);
  ~ProjectTasks();  // stops; does not wait
  ProjectTasks(const ProjectTasks&) = delete;
  ProjectTasks& operator=(const ProjectTasks&) = delete;

  // False (and `task` dropped) once stopped. A task that throws is logged.
  bool spawn(std::function<void()> task);
  void stop();
  bool stopped() const;
  // Until the started tasks other than the caller have ended.
  void join();
  // Until no task is waiting or running (tasks that spawn further tasks
  // included), or the group stopped and its started tasks ended.
  void wait_idle();

  struct State;

 private:
  ProjectTasks(Executor executor, std::shared_ptr<State> state);
  Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace tw2::projects
