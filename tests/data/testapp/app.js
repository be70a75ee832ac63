document.getElementById("who").dataset.ready = "yes";
