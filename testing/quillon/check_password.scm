;;; usage: check_password.scm MODE ARG...
;;;
;;; Loads libguile-quillon through GUILE_EXTENSIONS_PATH and calls check-password, for
;;; "guile -s" and for quillon_host alike. USER, PASSWORD, FIRST and SECOND are Scheme
;;; expressions, evaluated here. Modes:
;;;   call USER PASSWORD                   one call; prints the verdict
;;;   call-closed FDS USER PASSWORD FILE   closes the descriptors in the list FDS, e.g. "(0 2)",
;;;                                        calls and writes the verdict to FILE
;;;   wrong-type FIRST SECOND              prints the error the call raises
;;;   threads N PADDING                    N threads call at once, thread i with a user name of
;;;                                        PADDING extra characters and, for even i only, the
;;;                                        password the fake accepts; prints the verdicts
;;;   repeat N                             N calls; prints how many were accepted, whether the
;;;                                        open descriptors changed and (quillon_host only)
;;;                                        whether malloc memory grew
;;;   sigpipe USER PASSWORD [block]        with SIGPIPE at its default action (and blocked
;;;                                        first, with "block"): prints the verdict and whether
;;;                                        the thread's signal mask and pending set changed
;;;   eintr USER PASSWORD                  the call under a stream of signals (quillon_host only)
;;; Every mode but call-closed then says whether a child process was left behind.
;;; With QUILLON_TEST_SIGCHLD=SIG_IGN in the environment the host ignores SIGCHLD, as many
;;; servers do, so that the kernel reaps its children by itself.
(use-modules (ice-9 match) (ice-9 rdelim) (ice-9 threads))

(load-extension "libguile-quillon" "scm_init_quillon")

(define (evaluate text)
  (eval (call-with-input-string text read) (current-module)))

(define (say . items)
  (for-each display items)
  (newline))

;; __WALL (#x40000000): children whose exit signal is not SIGCHLD count too.
(define (children-left?)
  (catch 'system-error
    (lambda () (waitpid WAIT_ANY (logior WNOHANG #x40000000)) #t)
    (lambda _ #f)))

;; Malloc memory in use, where the host can tell (quillon_host).
(define (allocated)
  (if (defined? 'allocated-bytes) (allocated-bytes) 0))

(define (open-descriptors)
  (let ((dir (opendir "/proc/self/fd")))
    (let loop ((fds '()))
      (let ((entry (readdir dir)))
        (cond ((eof-object? entry) (closedir dir) (sort fds <))
              ((member entry '("." "..")) (loop fds))
              (else (loop (cons (string->number entry) fds))))))))

;; The lines of this thread's status that hold its blocked and pending signals.
(define (signal-state)
  (call-with-input-file "/proc/thread-self/status"
    (lambda (port)
      (let loop ((lines '()))
        (let ((line (read-line port)))
          (cond ((eof-object? line) (reverse lines))
                ((or (string-prefix? "SigBlk:" line) (string-prefix? "SigPnd:" line)
                     (string-prefix? "ShdPnd:" line))
                 (loop (cons line lines)))
                (else (loop lines))))))))

(define (accepted-pair i padding)
  (let ((user (string-append "user" (number->string i) "-" (make-string padding #\u))))
    (cons user (if (even? i) (string-append user "-secret") "wrong"))))

(define (run mode args)
  (match (cons mode args)
    (("call" user password)
     (write (check-password (evaluate user) (evaluate password)))
     (newline))
    (("call-closed" fds user password file)
     (let ((user (evaluate user)) (password (evaluate password)))
       (for-each close-fdes (call-with-input-string fds read))
       (let ((verdict (check-password user password)))
         (call-with-output-file file
           (lambda (port) (write verdict port) (newline port))))))
    (("wrong-type" first second)
     (catch #t
       (lambda ()
         (check-password (evaluate first) (evaluate second))
         (say "no error"))
       (lambda error
         (write error)
         (newline))))
    (("threads" n padding)
     (let* ((threads (map (lambda (i)
                            (call-with-new-thread
                             (lambda ()
                               (let ((pair (accepted-pair i (string->number padding))))
                                 (check-password (car pair) (cdr pair))))))
                          (iota (string->number n))))
            (verdicts (map join-thread threads)))
       (write verdicts)
       (newline)))
    (("repeat" n)
     ;; The first call is not counted: it sets up what Guile makes lazily on first use.
     (let* ((user (string-append "frank" (make-string 10000 #\f)))
            (password (string-append user "-secret"))
            (warm-up (check-password user password))
            (before (open-descriptors))
            (memory-before (allocated))
            (accepted (let loop ((i 0) (accepted 0))
                        (if (= i (string->number n))
                            accepted
                            (loop (1+ i)
                                  (if (check-password user password) (1+ accepted) accepted)))))
            (memory-after (allocated))
            (after (open-descriptors)))
       (say accepted " accepted")
       (if (equal? before after)
           (say "descriptors unchanged")
           (say "descriptors before " before " after " after))
       (when (defined? 'allocated-bytes)
         (let ((kept (- memory-after memory-before)))
           (say (if (< kept 1000000) "memory kept under 1 MB" (format #f "memory kept: ~a bytes" kept)))))))
    (("sigpipe" user password . block)
     (sigaction SIGPIPE SIG_DFL)
     (unless (null? block)
       (block-sigpipe))
     (let* ((user (evaluate user))
            (password (evaluate password))
            (before (signal-state))
            (verdict (check-password user password))
            (after (signal-state)))
       (write verdict)
       (newline)
       (if (equal? before after)
           (say "signal state unchanged")
           (say "signal state before " before " after " after))))
    (("eintr" user password)
     (let ((user (evaluate user)) (password (evaluate password)))
       (signal-storm-start)
       (let* ((verdict (check-password user password))
              (taken (signal-storm-stop)))
         (write verdict)
         (newline)
         (say (if (> taken 0) "interrupted" "never interrupted")))))))

(when (equal? (getenv "QUILLON_TEST_SIGCHLD") "SIG_IGN")
  (sigaction SIGCHLD SIG_IGN))

(match (command-line)
  ((_ mode . args)
   (run mode args)
   (unless (equal? mode "call-closed")
     (say (if (children-left?) "child left behind" "no child left")))))
