;;; (quillon): the procedure check-password of libguile-quillon, as a Guile module.
;;;
;;;   (use-modules (quillon))
;;;   (check-password "alice" "correct horse")  ; => #t or #f
;;;
;;; The extension defines check-password in the module that is current while it loads, which
;;; is this one; the module exports it and gives it its documentation.

(define-module (quillon)
  #:export (check-password))

(load-extension "libguile-quillon" "scm_init_quillon")

(set-procedure-property! check-password 'documentation
  "(check-password USER PASSWORD)

Ask the system's password checker, /usr/lib/quillon/chkpwd, whether the
strings USER and PASSWORD belong together. Return #t when the checker
accepts them (it ends with exit status 0), #f in every other case: the
checker rejects them, fails, or is not installed. A USER or PASSWORD that
is not a string raises a wrong-type-arg error.")
