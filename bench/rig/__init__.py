"""What the benchmark's scenarios share: the processes' accounting from
/proc (procs), the player's VT terminal and the programs in
pseudo-terminals it reads (screen), the relay that delays and thins a line
(line), the delayed link between network namespaces (netns), the private
sshd servers and the balancer (sshd), and the one report every scenario
gives (report)."""
